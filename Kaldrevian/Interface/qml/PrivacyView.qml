import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zorvik.Interface

// What the system keeps where, in fixed text, and the link to the full policy.
ScrollView {
    id: privacy
    objectName: "agent.privacy"
    required property QtObject view
    readonly property var s: view.state
    ScrollBar.vertical.policy: ScrollBar.AlwaysOn
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    contentWidth: availableWidth
    contentHeight: column.implicitHeight + 24
    clip: true
    Accessible.name: L.t("개인정보")

    component Paragraph: Label {
        font.pixelSize: 13
        // Long lines of body text: glyphs on whole pixels, as the platform draws them.
        renderType: Text.NativeRendering
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    component Heading: Label {
        font.pixelSize: 15
        font.bold: true
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }

    ColumnLayout {
        id: column
        x: 12
        y: 12
        width: Math.min(680, privacy.availableWidth - 24)
        spacing: 18
        Label { objectName: "agent.privacy.title"; text: L.t("연결과 개인정보"); font.pixelSize: 22; font.bold: true }
        SettingsHint {
            objectName: "agent.privacy.hint"
            icon: "lock.shield"
            title: L.t("기기 사이에서 암호화")
            detail: L.t("화면·소리·키 입력·클립보드·파일을 암호화해 기기 사이에 직접 전달합니다.")
        }
        Paragraph { objectName: "agent.privacy.p3"; text: L.t("계정 서버에는 화면 영상이나 파일 본문을 올리지 않습니다. 광고 추적도 하지 않아요.") }
        Heading { text: L.t("서버에 저장하는 정보") }
        Paragraph { text: L.t("기본 사용 통계는 선택적인 품질 진단 공유와 별도로 처리합니다. 앱 최초 관측·실행, 로그인, 원격 연결 시도·첫 화면·종료와 앱이 화면에 있는 동안의 사용 시간, 파일·재생·다운로드 기능의 단계와 결과, 설정 변경, 리뷰·운영 배너의 노출·클릭을 기록합니다. 로그인 후에는 계정·기기 식별자와 연결하며 앱 버전, OS 버전, 기기 종류, 배포 환경, Wi-Fi·셀룰러 등의 연결 종류를 포함합니다. 로그인 전 최초 관측에는 임의 설치 식별자를 사용하고, 설치 증명을 확인한 첫 계정에만 연결합니다. 다운로드 수나 광고 추적 정보가 아닙니다. 세부 이벤트는 최대 90일, 일별 통계와 원격 사용 이력은 최대 400일, 계정별 누적 통계·리뷰 요청 상태는 계정 삭제 시까지 보관합니다. 미전송 이벤트는 기기에 최대 7일·2,000개 보관합니다. 계정 삭제 시 연결된 통계도 삭제합니다. Apple 리뷰창의 실제 표시·리뷰 작성은 측정하지 않습니다. 파일명·경로·영상 제목·키 입력·화면·클립보드·파일 내용은 사용 통계에 보내지 않습니다.") }
        Paragraph { text: L.t("품질 개선 진단 공유는 기본으로 꺼져 있습니다. 켜면 추가 기술 진단을 최대 30일 보관하고, 끄면 대기 중인 자동 진단을 지웁니다. 문제 신고는 작성한 설명과 선택한 최근 기술 진단을 전송하며 최대 30일 보관합니다. 운영 배너의 외부 링크에는 해당 사이트의 개인정보정책이 적용됩니다.") }
        Heading { text: L.t("기기에 저장하는 정보") }
        Paragraph { text: L.t("기기 인증용 개인키와 로그인 정보는 키체인에 저장합니다.") }
        // This is a computer's application: its preview cache is this device's.
        Paragraph { objectName: "agent.privacy.p9"; text: L.t("연결 후 받은 Mac 화면 한 장을 작은 미리보기로 이 기기의 보호된 캐시에 보관합니다. 설정에서 지울 수 있고 로그아웃하거나 등록 기기를 해제하면 삭제합니다.") }
        Paragraph { text: L.t("받은 파일과 전송 재개 기록은 앱의 저장 공간에 남습니다. Mac에서는 사용자가 선택한 폴더와 하위 폴더만 탐색·스트리밍에 사용합니다.") }
        Paragraph { text: L.t("영상 보관함에 가져온 클라우드 파일과 명시적으로 다운로드한 파일, 이어보기 위치는 이 기기에 저장됩니다. 보관함에서 받은 파일을 삭제할 수 있습니다. 클라우드 파일은 파일 앱의 제공업체 또는 사용자가 연결한 Microsoft의 공식 API로 읽으며 Zorvik 서버에 업로드하지 않습니다. 직접 연결의 읽기 권한 토큰은 이 기기의 Keychain에만 저장하고, 클라우드 연결 해제 시 삭제합니다. 원본 파일을 변경하지 않습니다.") }
        Heading { text: L.t("접근 종료와 삭제") }
        Paragraph { text: L.t("Mac의 ‘원격 접속 끄기’나 등록 기기 해제로 접근을 중단할 수 있습니다. 계정 삭제를 요청하면 접근을 즉시 취소하며, Apple 인증 정리가 끝나면 서버의 계정 정보도 삭제합니다.") }
        Label {
            objectName: "agent.privacy.link"
            visible: (privacy.s.privacyLinkURL || "") !== ""
            text: privacy.s.privacyLinkTitle || ""
            textFormat: Text.PlainText
            font.pixelSize: 13
            font.underline: true
            color: palette.link
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: privacy.view.openPrivacyPolicy()
            }
            Accessible.role: Accessible.Link
        }
    }
}
