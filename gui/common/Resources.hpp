// The app's user-visible texts, looked up by key at run time (English only
// for now). A key without a text gives the empty string, as the platform's
// resource loader did.
#pragma once

#include <QObject>
#include <QString>

namespace Kelvane::GUI::Common {

class Resources {
public:
    static QString GetString(const QString& key);
    // GetString(key) with {0}, {1}... replaced by the arguments in order.
    static QString Format(const QString& key, const QStringList& arguments);
    // Replaces {0}, {1}... in format.
    static QString FormatText(QString format, const QStringList& arguments);
};

// The same for QML: Res.text("key").
class ResourcesObject : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE QString text(const QString& key) const { return Resources::GetString(key); }
};

} // namespace Kelvane::GUI::Common
