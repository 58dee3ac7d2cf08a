// `make screenshots`: the app, started offscreen on a loopback download,
// saves frames of its window into a folder, each beside a text file of the
// rows' figures (name, percent, speed), so the caller can see they moved.
#pragma once

#include <QString>

namespace Kelvane::GUI::Desktop {

class App;

// Two frames of the torrent list ("ManageTorrentsPage-1.png" after delay ms,
// "ManageTorrentsPage-2.png" 4 s later), a narrow one, then Quit.
void ScheduleScreenshots(App& app, const QString& folder, int delayMs);

} // namespace Kelvane::GUI::Desktop
