// An account login for a site that needs one: the user's name and password,
// and the captcha strings the login popup fills in (empty in a plain login).
// No provider here supports accounts.
#pragma once

#include <string>

namespace Kelvane::SearchProviders {

struct LoginRequest {
    std::string UserName;
    std::string Password;
    std::string CaptchaCode;
    std::string CaptchaField1;
    std::string CaptchaField2;
    std::string CaptchaField3;
};

// A captcha a site asks for before it lets a login through.
struct CaptchaRequest {
    std::string CaptchaImageUrl;
    std::string Message;
};

} // namespace Kelvane::SearchProviders
