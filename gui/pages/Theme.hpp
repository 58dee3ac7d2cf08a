// One look everywhere, so pages and screenshots are stable: the Fusion style
// of Qt Quick Controls, DejaVu Sans at 10 points, and a light or dark palette
// chosen from the desktop's colour-scheme preference (the freedesktop portal's
// org.freedesktop.appearance color-scheme, read once at start; the
// environment variable HALVORN_COLOR_SCHEME=light|dark overrides it).
#pragma once

class QGuiApplication;

namespace Kelvane::GUI::Pages {

class Theme {
public:
    // Before the first QML engine is made.
    static void Apply(QGuiApplication& application);
    static bool PrefersDark();
};

// Registers the app's C++ types for QML under "Halvorn 1.0" (once).
void RegisterQmlTypes();

} // namespace Kelvane::GUI::Pages
