/*
 * Sets the application-wide look and makes the C++ types known to QML. Apply picks one of two
 * fixed palettes by asking PrefersDark, which looks at environment variables first and makes a
 * D-Bus call to the desktop portal only when they decide nothing. The answer is taken at the
 * moment of the call, and nothing here listens for later changes. RegisterQmlTypes is independent
 * of the palette, but must run before QML that imports the module is loaded.
 */
#include "gui/pages/Theme.hpp"

#include "gui/commands/BaseCommand.hpp"
#include "gui/common/ObjectListModel.hpp"
#include "gui/common/Resources.hpp"
#include "gui/common/UsageEvents.hpp"
#include "gui/common/ValueConverters.hpp"
#include "gui/controls/BitFieldBar.hpp"
#include "gui/pages/QuickPageHost.hpp"
#include "gui/viewmodels/CustomFilePickerViewModel.hpp"
#include "gui/viewmodels/MagnetLinkViewModel.hpp"
#include "gui/viewmodels/RateAppViewModel.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFont>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickStyle>
#include <mutex>

namespace Kelvane::GUI::Pages {
namespace {

QPalette DarkPalette() {
    QPalette p;
    const QColor window(0x2B, 0x2B, 0x2B);
    const QColor base(0x1F, 0x1F, 0x1F);
    const QColor text(0xEE, 0xEE, 0xEE);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(0x27, 0x27, 0x27));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(0x3D, 0x8E, 0xD9));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x99, 0x99, 0x99));
    p.setColor(QPalette::Mid, QColor(0x44, 0x44, 0x44));
    p.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x18));
    p.setColor(QPalette::Light, QColor(0x50, 0x50, 0x50));
    // The calls above name no colour group and so set a role for all groups at once. These
    // overrides for the Disabled group must stay after them, or they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
    return p;
}

// Names fewer roles than the dark palette: the tooltip, Light and Dark colours stay as the
// default-constructed QPalette supplies them.
QPalette LightPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(0xF3, 0xF3, 0xF3));
    p.setColor(QPalette::WindowText, QColor(0x1A, 0x1A, 0x1A));
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, QColor(0xF7, 0xF7, 0xF7));
    p.setColor(QPalette::Text, QColor(0x1A, 0x1A, 0x1A));
    p.setColor(QPalette::Button, QColor(0xE6, 0xE6, 0xE6));
    p.setColor(QPalette::ButtonText, QColor(0x1A, 0x1A, 0x1A));
    p.setColor(QPalette::Highlight, QColor(0x2F, 0x7B, 0xD0));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(0x80, 0x80, 0x80));
    p.setColor(QPalette::Mid, QColor(0xC8, 0xC8, 0xC8));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0xA0, 0xA0, 0xA0));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0xA0, 0xA0, 0xA0));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xA0, 0xA0, 0xA0));
    return p;
}

// Every failure, such as no session bus, a timeout or an error reply, ends in false and so in the
// light palette.
bool PortalPrefersDark() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                       "org.freedesktop.portal.Settings", "Read");
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    // Bounded: a desktop without the portal must not delay the first frame.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 300);
    // A timeout or an absent portal arrives as an error message, not as an exception. The check
    // for empty arguments keeps first() below from being called on an empty list.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    // The setting can be wrapped in several D-Bus variants, for example a variant holding a
    // variant holding 1, so the loop unwraps until a plain value is left.
    QVariant value = reply.arguments().first();
    while (value.canConvert<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    // The portal reports 1 for a dark preference, 2 for light and 0 for none. A value that is no
    // number converts to 0 and counts as not dark.
    return value.toUInt() == 1;
}

} // namespace

// The first source that gives an answer wins. Case is ignored, and a variable that is unset or
// holds another word, such as "auto", falls through to the next source.
bool Theme::PrefersDark() {
    const QByteArray scheme = qgetenv("HALVORN_COLOR_SCHEME").toLower();
    if (scheme == "dark")
        return true;
    if (scheme == "light")
        return false;
    // GTK theme names carry their variant after a colon, as in "Adwaita:dark". A name without that
    // suffix decides nothing, so the portal is still asked.
    if (qgetenv("GTK_THEME").toLower().contains(":dark"))
        return true;
    return PortalPrefersDark();
}

void Theme::Apply(QGuiApplication& application) {
    // Qt Quick Controls fixes its style when it is first loaded, so this has to come before any
    // QML that imports it.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(10);
    application.setFont(font);
    application.setPalette(PrefersDark() ? DarkPalette() : LightPalette());
}

void RegisterQmlTypes() {
    // A repeated call returns without registering anything again, and a concurrent one waits until
    // the first has finished.
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr const char* uri = "Halvorn";
        qmlRegisterType<QuickPageHost>(uri, 1, 0, "PageHost");
        qmlRegisterType<Controls::BitFieldBar>(uri, 1, 0, "BitFieldBar");
        qmlRegisterType<ViewModels::MagnetLinkViewModel>(uri, 1, 0, "MagnetLinkViewModel");
        qmlRegisterType<ViewModels::CustomFilePickerViewModel>(uri, 1, 0, "CustomFilePickerViewModel");
        // Uncreatable types can be named in QML, but an attempt to instantiate one there fails
        // with the given message.
        qmlRegisterUncreatableType<ViewModels::RateAppViewModel>(uri, 1, 0, "RateAppViewModel",
                                                                 "made by C++");
        qmlRegisterUncreatableType<Commands::Common::BaseCommand>(uri, 1, 0, "Command", "made by C++");
        qmlRegisterUncreatableType<GUI::Common::ObjectListModel>(uri, 1, 0, "ObjectListModel", "made by C++");
        qmlRegisterUncreatableType<ViewModels::GroupedItem>(uri, 1, 0, "GroupedItem", "made by C++");
        // Each callback runs when an engine first needs the singleton. The engine takes ownership
        // of the result, so the callback must return a new object and not a shared one.
        qmlRegisterSingletonType<GUI::Common::ConvertersObject>(
            uri, 1, 0, "Converters",
            [](QQmlEngine*, QJSEngine*) -> QObject* { return new GUI::Common::ConvertersObject(); });
        qmlRegisterSingletonType<GUI::Common::UsageObject>(
            uri, 1, 0, "Usage",
            [](QQmlEngine*, QJSEngine*) -> QObject* { return new GUI::Common::UsageObject(); });
        qmlRegisterSingletonType<GUI::Common::ResourcesObject>(
            uri, 1, 0, "Res",
            [](QQmlEngine*, QJSEngine*) -> QObject* { return new GUI::Common::ResourcesObject(); });
    });
}

} // namespace Kelvane::GUI::Pages
