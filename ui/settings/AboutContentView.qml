import QtQuick
import QtQuick.Layouts
import Kestrella.Components
import Kestrella.Settings

// The About view: the name, the tagline, the version, the system and the
// architecture, the two contact links and the update check. The versions
// are read as the view is built.
Rectangle {
    id: root
    objectName: "aboutContentView"

    // The Info.plist to read the version from: the bundle's own by default.
    property string infoPlistPath: AboutInfo.bundleInfoPlistPath()
    property var updateChecker: UpdateCheckModel
    readonly property string version: AboutInfo.shownVersion(root.infoPlistPath)
    readonly property var systemRow: AboutInfo.systemRow()
    // The product's symbol, when the application's resources hold it.
    property string headerIcon: "qrc:/Kestrella/MainWindow/MenuBarIcon.svg"

    readonly property var website: ({ url: "https://kestrella.app", label: "kestrella.app", icon: "globe" })
    readonly property var email: ({ url: "mailto:hello@kestrella.app", label: "hello@kestrella.app", icon: "envelope" })

    implicitWidth: 440
    implicitHeight: 550
    color: palette.window

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }
    readonly property color secondary: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.6)
    readonly property color cardFill: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.05)

    ColumnLayout {
        anchors.fill: parent
        spacing: 20

        Item { Layout.preferredHeight: 12 }

        Row {
            objectName: "header"
            Layout.alignment: Qt.AlignHCenter
            spacing: 12

            // The symbol drawn in the text colour (its file is one dark
            // shape), so that it reads on a dark window too.
            Canvas {
                id: headerIcon
                objectName: "headerIcon"
                anchors.verticalCenter: parent.verticalCenter
                width: 32
                height: 32
                visible: headerIcon.loaded
                Accessible.ignored: true
                property bool loaded: false
                readonly property color tint: palette.windowText
                onTintChanged: headerIcon.requestPaint()
                onImageLoaded: {
                    headerIcon.loaded = headerIcon.isImageLoaded(root.headerIcon)
                    headerIcon.requestPaint()
                }
                Component.onCompleted: if (root.headerIcon.length > 0) headerIcon.loadImage(root.headerIcon)
                onPaint: {
                    const ctx = headerIcon.getContext("2d")
                    ctx.reset()
                    if (!headerIcon.loaded)
                        return
                    ctx.drawImage(root.headerIcon, 0, 0, headerIcon.width, headerIcon.height)
                    ctx.globalCompositeOperation = "source-in"
                    ctx.fillStyle = headerIcon.tint
                    ctx.fillRect(0, 0, headerIcon.width, headerIcon.height)
                }
            }
            Text {
                objectName: "productName"
                anchors.verticalCenter: parent.verticalCenter
                text: "Kestrella"
                font.pixelSize: 26
                font.bold: true
                color: palette.windowText
            }
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 8
            text: "Simple, reliable per-app volume control"
            font.pixelSize: 12
            color: root.secondary
        }

        Rectangle {
            objectName: "infoCard"
            Layout.fillWidth: true
            Layout.leftMargin: 40
            Layout.rightMargin: 40
            implicitHeight: info.implicitHeight
            radius: 8
            color: root.cardFill
            ColumnLayout {
                id: info
                width: parent.width
                spacing: 0
                InfoRow { objectName: "versionRow"; label: "Version"; value: root.version }
                IndentedDivider { leading: 12; Layout.fillWidth: true }
                InfoRow { objectName: "systemRow"; label: root.systemRow.label; value: root.systemRow.value }
                IndentedDivider { leading: 12; Layout.fillWidth: true }
                InfoRow { objectName: "architectureRow"; label: "Architecture"; value: AboutInfo.architecture() }
            }
        }

        Rectangle {
            objectName: "contactCard"
            Layout.fillWidth: true
            Layout.leftMargin: 40
            Layout.rightMargin: 40
            implicitHeight: contacts.implicitHeight
            radius: 8
            color: root.cardFill
            ColumnLayout {
                id: contacts
                width: parent.width
                spacing: 0
                ContactRow { objectName: "websiteRow"; link: root.website }
                IndentedDivider { leading: 40; Layout.fillWidth: true }
                ContactRow { objectName: "emailRow"; link: root.email }
            }
        }

        UpdateButton {
            updateChecker: root.updateChecker
        }

        Item { Layout.fillHeight: true }

        Text {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 24
            text: "Made with care for everyone who listens."
            font.pixelSize: 10
            color: root.secondary
        }
    }
}
