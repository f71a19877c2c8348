// Small records that exercise each declaration option of the reader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/uuid.hpp"
#include "json/free_value.hpp"
#include "json/record.hpp"
#include "json/uuid_codec.hpp"

namespace nimbra::testrec {

// Its Record uses Form::Tuple, so a Pair is read and written as a two-element array. An object or
// an array of any other length is refused.
struct Pair {
    std::string left;
    std::string right;
    friend bool operator==(const Pair&, const Pair&) = default;
};

// Record<Sample> gives no form, and the reader tests read it from both an object and an array.
// Either a null or a missing key leaves note empty.
struct Sample {
    std::uint32_t count = 0;
    std::string name;
    std::optional<std::string> note;
    std::unordered_map<std::string, Pair> pairs;
    friend bool operator==(const Sample&, const Sample&) = default;
};

// Shaped like a queued envelope: two fields in the middle default when missing.
struct Queued {
    std::int64_t queue_id = 0;
    std::string message_id;
    // It is read from a formatted UUID string. An integer is a type error.
    Uuid sender;
    std::string curve;
    std::string username;
    std::string blob;
    std::int64_t queued_at = 0;
    friend bool operator==(const Queued&, const Queued&) = default;
};

// Shaped like a stored message: an optional free-form value that is left out when absent.
struct Stored {
    bool mine = false;
    std::string text;
    std::optional<nlohmann::json> attachment;
    friend bool operator==(const Stored&, const Stored&) = default;
};

}  // namespace nimbra::testrec

namespace nimbra::json {

// name appears in error texts such as "expected struct Sample". The order of fields sets the
// element order of the array form.
template <>
struct Record<testrec::Pair> {
    static constexpr std::string_view name = "Pair";
    static constexpr Form form = Form::Tuple;
    static constexpr auto fields = std::tuple{field("left", &testrec::Pair::left), field("right", &testrec::Pair::right)};
};

template <>
struct Record<testrec::Sample> {
    static constexpr std::string_view name = "Sample";
    static constexpr auto fields = std::tuple{
        field("count", &testrec::Sample::count),
        field("name", &testrec::Sample::name),
        field("note", &testrec::Sample::note),
        field("pairs", &testrec::Sample::pairs),
    };
};

template <>
struct Record<testrec::Queued> {
    static constexpr std::string_view name = "Queued";
    static constexpr auto fields = std::tuple{
        field("queue_id", &testrec::Queued::queue_id),
        field("message_id", &testrec::Queued::message_id),
        field("sender", &testrec::Queued::sender),
        field("curve", &testrec::Queued::curve, Missing::Default),
        field("username", &testrec::Queued::username, Missing::Default),
        field("blob", &testrec::Queued::blob),
        field("queued_at", &testrec::Queued::queued_at),
    };
};

template <>
struct Record<testrec::Stored> {
    static constexpr std::string_view name = "Stored";
    static constexpr auto fields = std::tuple{
        field("mine", &testrec::Stored::mine),
        field("text", &testrec::Stored::text),
        field("attachment", &testrec::Stored::attachment, Missing::Default, Absent::Omit),
    };
};

}  // namespace nimbra::json
