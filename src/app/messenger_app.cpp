// Building the application object: every field at its initial value, the demo identities made
// in a fixed order (sender account, sender device id, receiver account, receiver device id).
#include "app/messenger_app.hpp"

#include <utility>

namespace nimbra {

tl::expected<MessengerApp, CoreError> make_messenger_app(std::optional<std::string> last_user) {
    auto sender = OlmAccount::create();
    if (!sender) return tl::unexpected(sender.error());
    auto sender_id = Uuid::new_v4();
    if (!sender_id) return tl::unexpected(sender_id.error());
    auto receiver = OlmAccount::create();
    if (!receiver) return tl::unexpected(receiver.error());
    auto receiver_id = Uuid::new_v4();
    if (!receiver_id) return tl::unexpected(receiver_id.error());

    MessengerApp app(DemoIdentities{
        .sender = std::move(*sender),
        .sender_device_id = *sender_id,
        .receiver = std::move(*receiver),
        .receiver_device_id = *receiver_id,
    });
    if (last_user) {
        app.form_username = std::move(*last_user);
        app.resume_pending = true;
    }
    return app;
}

}  // namespace nimbra
