/*
 * Stores an error as a two-item list under "e", code first, and reads each item back on its own,
 * so a bad item costs only itself.
 */
#include "dht/messages/ErrorMessage.hpp"

#include "engine/bencoding/BEncodedList.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"

namespace Kelvane::Dht::Messages {

using namespace BEncoding;

ErrorMessage::ErrorMessage(Dht::ErrorCode code, std::string_view text) : Message("e") {
    properties_->Add("e", std::make_shared<BEncodedList>(
                              BEncodedList{std::make_shared<BEncodedNumber>(static_cast<std::int64_t>(code)),
                                           std::make_shared<BEncodedString>(text)}));
}

int ErrorMessage::ErrorCode() const {
    auto list = properties_->GetAs<BEncodedList>("e");
    // One item is enough here: a list of [203] alone gives 203, while ErrorText, which needs two,
    // gives an empty string.
    if (!list || list->Count() < 1)
        return static_cast<int>(Dht::ErrorCode::GenericError);
    auto code = list->GetAs<BEncodedNumber>(0);
    // The received number passes through even when Dht::ErrorCode has no such value.
    return code ? static_cast<int>(code->Number()) : static_cast<int>(Dht::ErrorCode::GenericError);
}

std::string ErrorMessage::ErrorText() const {
    auto list = properties_->GetAs<BEncodedList>("e");
    if (!list || list->Count() < 2)
        return {};
    auto text = list->GetAs<BEncodedString>(1);
    return text ? text->Text() : std::string();
}

} // namespace Kelvane::Dht::Messages
