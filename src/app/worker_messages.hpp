// The values passed between the GUI thread and the network worker: WorkerCommand (GUI ->
// worker) and WorkerEvent (worker -> GUI), each a variant whose alternatives are in declaration
// order. Every value owns its texts; sending moves it into the channel.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/channel.hpp"
#include "client/client_event.hpp"

namespace nimbra {

namespace cmd {
struct Resume {
    friend bool operator==(const Resume&, const Resume&) = default;
};
struct Register {
    std::string invite, username, password, device_name;
    friend bool operator==(const Register&, const Register&) = default;
};
struct Login {
    std::string username, password, device_name;
    friend bool operator==(const Login&, const Login&) = default;
};
struct SendText {
    std::string to, text;
    friend bool operator==(const SendText&, const SendText&) = default;
};
struct SendFile {
    std::string to, path;
    friend bool operator==(const SendFile&, const SendFile&) = default;
};
struct OpenAttachment {
    nlohmann::json attachment;  // the file-message JSON value
    friend bool operator==(const OpenAttachment&, const OpenAttachment&) = default;
};
struct FetchImage {
    nlohmann::json attachment;
    friend bool operator==(const FetchImage&, const FetchImage&) = default;
};
struct Poll {
    friend bool operator==(const Poll&, const Poll&) = default;
};
struct ListUsers {
    friend bool operator==(const ListUsers&, const ListUsers&) = default;
};
}  // namespace cmd

using WorkerCommand = std::variant<cmd::Resume, cmd::Register, cmd::Login, cmd::SendText, cmd::SendFile,
                                   cmd::OpenAttachment, cmd::FetchImage, cmd::Poll, cmd::ListUsers>;

namespace ev {
struct StatusText {
    std::string text;
    friend bool operator==(const StatusText&, const StatusText&) = default;
};
struct LoggedIn {
    std::string username;
    std::string device_id;  // 36-character lowercase text, or empty when the client has none
    friend bool operator==(const LoggedIn&, const LoggedIn&) = default;
};
struct ErrorText {
    std::string text;
    friend bool operator==(const ErrorText&, const ErrorText&) = default;
};
struct Sent {
    std::string to;
    SealPreview preview;
    friend bool operator==(const Sent&, const Sent&) = default;
};
struct FileSent {
    std::string to, name, mime, path;
    SealPreview preview;
    std::uint64_t size = 0;
    friend bool operator==(const FileSent&, const FileSent&) = default;
};
struct SendFailed {
    std::string text;
    friend bool operator==(const SendFailed&, const SendFailed&) = default;
};
struct Incoming {
    std::string from, tifinagh, ciphertext, text;
    std::optional<nlohmann::json> attachment;
    bool sync = false;
    friend bool operator==(const Incoming&, const Incoming&) = default;
};
struct Users {
    std::vector<std::string> users;
    friend bool operator==(const Users&, const Users&) = default;
};
struct ImageData {
    std::string blob_id;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const ImageData&, const ImageData&) = default;
};
}  // namespace ev

using WorkerEvent = std::variant<ev::StatusText, ev::LoggedIn, ev::ErrorText, ev::Sent, ev::FileSent,
                                 ev::SendFailed, ev::Incoming, ev::Users, ev::ImageData>;

// The GUI thread's ends of the two channels, set by ensure_client (and anew by a sign-in that
// names another server, MessengerApp::worker_for_sign_in), and what tells the GUI
// that the worker thread has ended (ready once it has, or when it never started).
struct WorkerLink {
    Sender<WorkerCommand> commands;
    Receiver<WorkerEvent> events;
    std::shared_future<void> ended;
};

}  // namespace nimbra
