// The banner place of a page. Only the house ad is shown: nothing is fetched
// from an ad network and nothing leaves the machine.
import QtQuick
import QtQuick.Controls

Item {
    id: ads
    property bool isAdsControlEnabled: true
    visible: isAdsControlEnabled
    implicitWidth: 728
    implicitHeight: 90
    MyHouseAd {
        anchors.fill: parent
    }
}
