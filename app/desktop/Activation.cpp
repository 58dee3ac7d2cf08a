/*
 * Sorts launch arguments into magnet links, files and a search text, and carries them as JSON
 * between processes. Parse handles the options and gives the rest to Add, which accepts or refuses
 * each argument. FromMessage decodes a received message and ends in Validate, which starts from an
 * empty Activation and sends the links and files through Add again.
 */
#include "app/desktop/Activation.hpp"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace Kelvane::GUI::Desktop {
namespace {

bool AcceptMagnet(const QString& text) {
    return text.startsWith(QStringLiteral("magnet:?"), Qt::CaseInsensitive) &&
           text.size() <= Activation::MaxMagnetLength && !text.contains(u'\n') && !text.contains(u'\r') &&
           !text.contains(QChar(0));
}

// An absolute path of an existing regular file of a sensible size, or empty.
QString AcceptFile(const QString& path) {
    if (path.isEmpty() || path.contains(QChar(0)))
        return {};
    const QFileInfo info(path);
    if (!info.isAbsolute())
        return {};
    // Resolves symbolic links, so that type and size are those of the target and the returned path
    // is the real one. A path that does not exist resolves to nothing and fails the next check.
    const QFileInfo real(info.canonicalFilePath());
    if (!real.exists() || !real.isFile() || real.size() > Activation::MaxTorrentFileSize)
        return {};
    return real.absoluteFilePath();
}

void Add(Activation& activation, const QString& argument, const QString& workingFolder) {
    // Accepted magnets and files share the limit of 256; once it is reached, further arguments are
    // refused whatever they are. Refused text is cut to 200 characters.
    if (activation.Magnets.size() + activation.Files.size() >= Activation::MaxItems) {
        activation.Refused << argument.left(200);
        return;
    }
    // Anything with this scheme is settled here, so a bad link is never tried as a file name.
    if (argument.startsWith(QStringLiteral("magnet:"), Qt::CaseInsensitive)) {
        if (AcceptMagnet(argument))
            activation.Magnets << argument;
        else
            activation.Refused << argument.left(200);
        return;
    }
    QString path = argument;
    if (argument.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive)) {
        const QUrl url(argument);
        if (!url.isLocalFile()) {
            activation.Refused << argument.left(200);
            return;
        }
        path = url.toLocalFile();
    } else if (argument.contains(QStringLiteral("://"))) {
        activation.Refused << argument.left(200);
        return;
    }
    if (QFileInfo(path).isRelative())
        path = QDir(workingFolder).absoluteFilePath(path);
    const QString accepted = AcceptFile(path);
    if (accepted.isEmpty())
        activation.Refused << argument.left(200);
    else
        activation.Files << accepted;
}

} // namespace

Activation Activation::Parse(const QStringList& arguments, const QString& workingFolder) {
    Activation activation;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QStringLiteral("--search")) {
            // A closing --search without text is ignored. The text is taken even if it begins with
            // a dash, and a later valid search replaces an earlier one.
            if (i + 1 < arguments.size()) {
                const QString text = arguments[++i];
                if (text.size() <= MaxSearchLength)
                    activation.Search = text;
                else
                    activation.Refused << QStringLiteral("--search (too long)");
            }
            continue;
        }
        if (argument.startsWith(QStringLiteral("--search="))) {
            // 9 is the length of "--search=".
            const QString text = argument.mid(9);
            if (text.size() <= MaxSearchLength)
                activation.Search = text;
            continue;
        }
        if (argument.startsWith(QStringLiteral("-")))
            continue; // Qt's own options (-platform ...) and unknown ones
        Add(activation, argument, workingFolder);
    }
    return activation;
}

Activation Activation::Validate(const Activation& received) {
    Activation checked;
    for (const QString& magnet : received.Magnets)
        Add(checked, magnet, QString());
    for (const QString& file : received.Files) {
        // Checked before Add, which would resolve a relative path against an empty working folder,
        // that is, this process's current one.
        if (QFileInfo(file).isRelative()) {
            checked.Refused << file.left(200);
            continue;
        }
        Add(checked, file, QString());
    }
    if (received.Search && received.Search->size() <= MaxSearchLength)
        checked.Search = received.Search;
    return checked;
}

QByteArray Activation::ToMessage() const {
    QJsonObject object;
    object["magnets"] = QJsonArray::fromStringList(Magnets);
    object["files"] = QJsonArray::fromStringList(Files);
    // The key is left out when there is no search, so an empty search text can be told from none.
    if (Search)
        object["search"] = *Search;
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<Activation> Activation::FromMessage(const QByteArray& message) {
    // Checked before parsing, so an oversized message costs no JSON work.
    if (message.size() > MaxMessageSize)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(message, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    Activation activation;
    // A missing key counts as an empty list, but a value that is not an array, or one item that is
    // not a string, rejects the whole message.
    auto strings = [](const QJsonValue& value, QStringList& into) {
        if (!value.isArray())
            return value.isUndefined();
        for (const QJsonValue& item : value.toArray()) {
            if (!item.isString())
                return false;
            into << item.toString();
        }
        return true;
    };
    if (!strings(object.value("magnets"), activation.Magnets) ||
        !strings(object.value("files"), activation.Files))
        return std::nullopt;
    // A search of another type is ignored, unlike a malformed list.
    if (object.value("search").isString())
        activation.Search = object.value("search").toString();
    return Validate(activation);
}

} // namespace Kelvane::GUI::Desktop
