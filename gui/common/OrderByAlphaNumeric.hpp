// Natural order of items by a text key: every run of digits is padded with
// '0' on the left to the longest run over all items, so "file2" comes before
// "file10"; then a stable, locale-aware order of the padded keys.
#pragma once

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <utility>
#include <vector>

namespace Kelvane::GUI::Common {

template <typename T, typename KeySelector>
std::vector<T> OrderByAlphaNumeric(std::vector<T> items, KeySelector keySelector) {
    static const QRegularExpression digits(QStringLiteral("\\d+"));
    std::vector<QString> keys;
    keys.reserve(items.size());
    qsizetype width = 0;
    for (const T& item : items) {
        keys.push_back(keySelector(item));
        auto it = digits.globalMatch(keys.back());
        while (it.hasNext())
            width = std::max(width, it.next().capturedLength());
    }
    std::vector<std::pair<QString, std::size_t>> padded;
    padded.reserve(items.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        QString key;
        qsizetype last = 0;
        auto it = digits.globalMatch(keys[i]);
        while (it.hasNext()) {
            const auto match = it.next();
            key += keys[i].mid(last, match.capturedStart() - last);
            key += match.captured().rightJustified(width, QLatin1Char('0'));
            last = match.capturedEnd();
        }
        key += keys[i].mid(last);
        padded.emplace_back(std::move(key), i);
    }
    std::stable_sort(padded.begin(), padded.end(), [](const auto& a, const auto& b) {
        return QString::localeAwareCompare(a.first, b.first) < 0;
    });
    std::vector<T> result;
    result.reserve(items.size());
    for (const auto& entry : padded)
        result.push_back(std::move(items[entry.second]));
    return result;
}

} // namespace Kelvane::GUI::Common
