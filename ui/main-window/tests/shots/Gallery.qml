import QtQuick
import Kestrella.Components
import Kestrella.MainWindow

// Every component of the panel once, for pictures a person looks at.
Rectangle {
    id: root

    implicitWidth: 440
    implicitHeight: column.implicitHeight + 32
    color: palette.window

    SystemPalette {
        id: palette
        colorGroup: SystemPalette.Active
    }

    component Caption: Text {
        textFormat: Text.PlainText
        width: 110
        color: palette.windowText
        font.pixelSize: 12
    }

    Column {
        id: column
        x: 16
        y: 16
        spacing: 14

        Row {
            spacing: 8
            Caption { text: "50 %" }
            StyledSlider { objectName: "slider50"; width: 280; from: 0; to: 2; value: 0.5; showUnityMarker: true }
        }
        Row {
            spacing: 8
            Caption { text: "150 %, dragged" }
            StyledSlider { objectName: "slider150"; width: 280; from: 0; to: 2; value: 1.5; showUnityMarker: true }
        }
        Row {
            spacing: 8
            Caption { text: "80 %, muted" }
            StyledSlider { objectName: "sliderMuted"; width: 280; from: 0; to: 2; value: 0.8; muted: true; showUnityMarker: true }
        }
        Row {
            spacing: 8
            Caption { text: "2.6, drawn clamped" }
            StyledSlider { width: 280; from: 0; to: 2; value: 2.6; showUnityMarker: true }
        }
        Row {
            spacing: 8
            Caption { text: "compact 0..1, 30 %" }
            StyledSlider { width: 280; from: 0; to: 1; value: 0.3; compact: true; showUnityMarker: true }
        }
        Row {
            spacing: 8
            Caption { text: "mute buttons"; anchors.verticalCenter: parent.verticalCenter }
            MuteButton { objectName: "muteOff"; appName: "Music"; muted: false }
            MuteButton { objectName: "muteOn"; appName: "Music"; muted: true }
            MuteButton { objectName: "muteHovered"; appName: "Music"; muted: false }
        }
        Row {
            spacing: 16
            Caption { text: "status" }
            AppStatusIndicator { status: "active" }
            AppStatusIndicator { status: "idle" }
            AppStatusIndicator { status: "5m ago" }
        }
        GlassMaterial {
            width: 408
            height: 44
            cornerRadius: 10
            Text {
                anchors.centerIn: parent
                text: "Glass, HUD material, radius 10"
                color: palette.windowText
            }
        }
        TintedGlassMaterial {
            width: 408
            height: 44
            cornerRadius: 8
            tintColor: "#ff9500"
            Text {
                anchors.centerIn: parent
                text: "Tinted glass (orange), radius 8"
                color: palette.windowText
            }
        }
        Column {
            width: 408
            spacing: 6
            Caption { text: "divider, leading 0 and 24" }
            IndentedDivider { width: 408 }
            IndentedDivider { width: 408; leading: 24 }
        }
    }
}
