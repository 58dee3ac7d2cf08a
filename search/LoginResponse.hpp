// The outcome of a login, as a tagged union: Success, CaptchaRequired with the
// captcha to show, or Failure with an Error. No provider here produces one:
// their LoginAsync fails with a not-implemented error.
#pragma once

#include "search/Error.hpp"
#include "search/LoginRequest.hpp"

#include <memory>

namespace Kelvane::SearchProviders {

class LoginResponse {
public:
    enum class Tags { Success = 0, CaptchaRequired = 1, Failure = 2 };
    virtual ~LoginResponse() = default;
    Tags Tag() const { return tag_; }

protected:
    explicit LoginResponse(Tags tag) : tag_(tag) {}

private:
    Tags tag_;
};

using LoginResponsePtr = std::shared_ptr<const LoginResponse>;

} // namespace Kelvane::SearchProviders
