/*
 * Defines the one shared logger; constinit makes the compiler reject run-time initialisation.
 */
#include "platform/VidavOvudaDirovo.hpp"

namespace Framework::Log {

constinit VidavOvudaDirovo VidavOvudaDirovo::Log;

} // namespace Framework::Log
