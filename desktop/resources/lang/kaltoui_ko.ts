<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ko_KR">
<context>
    <name>kaltoui::Activate</name>
    <message>
        <source>Form</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Contact your administrator for the Activation Code</source>
        <translation>활성화 코드는 관리자에게 문의하세요</translation>
    </message>
    <message>
        <source>CODE</source>
        <translation>코드</translation>
    </message>
    <message>
        <source>DEVICE NAME (Optional)</source>
        <translation>기기 이름(선택 사항)</translation>
    </message>
    <message>
        <source>I have read and agree to terms of</source>
        <translation>다음 약관을 읽었으며 이에 동의합니다:</translation>
    </message>
    <message>
        <source>End User License Agreement</source>
        <translation>최종 사용자 사용권 계약</translation>
    </message>
    <message>
        <source>Request to Activate</source>
        <translation>활성화 요청</translation>
    </message>
    <message>
        <source>Contact Support</source>
        <translation>지원팀에 문의</translation>
    </message>
    <message>
        <source>Email</source>
        <translation>이메일</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation type="unfinished">애플리케이션 서비스에 연결할 수 없습니다</translation>
    </message>
    <message>
        <source>Invalid Activation Code</source>
        <translation>잘못된 활성화 코드</translation>
    </message>
    <message>
        <source>Invalid Name</source>
        <translation>잘못된 이름</translation>
    </message>
    <message>
        <source>Activation Failure due to Connectivity Issues</source>
        <translation>연결 문제로 활성화에 실패했습니다</translation>
    </message>
    <message>
        <source>Agent Not Activated</source>
        <translation>에이전트가 활성화되지 않음</translation>
    </message>
    <message>
        <source>Duplicate Device Name</source>
        <translation>중복된 기기 이름</translation>
    </message>
    <message>
        <source>Device Activation Is Not Allowed, Please Contact Your Administrator</source>
        <translation>기기 활성화가 허용되지 않습니다. 관리자에게 문의하세요</translation>
    </message>
    <message>
        <source>Activation Code Expired</source>
        <translation>활성화 코드가 만료되었습니다</translation>
    </message>
    <message>
        <source>Maximum Number Of Devices Reached For Your Account</source>
        <translation>계정의 최대 기기 수에 도달했습니다</translation>
    </message>
</context>
<context>
    <name>kaltoui::ActivationPending</name>
    <message>
        <source>Form</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Activation is pending...</source>
        <translation>활성화 대기 중...</translation>
    </message>
    <message>
        <source>Your Administrator has been notified.</source>
        <translation>관리자에게 알림이 전송되었습니다.</translation>
    </message>
    <message>
        <source>Resend Verification Email</source>
        <translation>확인 이메일 다시 보내기</translation>
    </message>
    <message>
        <source>Check Activation Status</source>
        <translation>활성화 상태 확인</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation type="unfinished">설정</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation type="unfinished">애플리케이션 서비스에 연결할 수 없습니다</translation>
    </message>
    <message>
        <source>Admin approval pending</source>
        <translation>관리자 승인 대기 중</translation>
    </message>
    <message>
        <source>Verification Request Failed</source>
        <translation>확인 요청에 실패했습니다</translation>
    </message>
</context>
<context>
    <name>kaltoui::MainWindow</name>
    <message>
        <source>MainWindow</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>You&apos;re Not Connected</source>
        <translation>연결되지 않음</translation>
    </message>
    <message>
        <source>Secure Access</source>
        <translation>보안 액세스</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>설정</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>애플리케이션 서비스에 연결할 수 없습니다</translation>
    </message>
    <message>
        <source>Version %1</source>
        <translation>버전 %1</translation>
    </message>
    <message>
        <source>   </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>.  </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>.. </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Fetching Information</source>
        <translation>정보를 가져오는 중</translation>
    </message>
    <message>
        <source>You&apos;re disconnecting...</source>
        <translation>연결 해제 중...</translation>
    </message>
    <message>
        <source>You&apos;re connecting...</source>
        <translation>연결 중...</translation>
    </message>
    <message>
        <source>User authentication is in progress</source>
        <translation>사용자 인증 진행 중</translation>
    </message>
    <message>
        <source>User authentication failed</source>
        <translation>사용자 인증에 실패했습니다</translation>
    </message>
    <message>
        <source>User authentication successful</source>
        <translation>사용자 인증에 성공했습니다</translation>
    </message>
    <message>
        <source>You&apos;re connected!</source>
        <translation>연결되었습니다!</translation>
    </message>
    <message>
        <source>You&apos;re already in the network</source>
        <translation>이미 네트워크에 있습니다</translation>
    </message>
    <message>
        <source>You&apos;re not connected</source>
        <translation>연결되지 않음</translation>
    </message>
    <message>
        <source>Discovery In Progress</source>
        <translation>검색 진행 중</translation>
    </message>
    <message>
        <source>Fetching Preferred Access Gateway Information</source>
        <translation>기본 액세스 게이트웨이 정보를 가져오는 중</translation>
    </message>
    <message>
        <source>Checking Preferred Access Gateway Reachability</source>
        <translation>기본 액세스 게이트웨이 연결 가능 여부 확인 중</translation>
    </message>
    <message>
        <source>Fetching Profile</source>
        <translation>프로필을 가져오는 중</translation>
    </message>
    <message>
        <source>You&apos;re Already in the Network</source>
        <translation>이미 네트워크에 있습니다</translation>
    </message>
    <message>
        <source>Creating Session</source>
        <translation>세션을 만드는 중</translation>
    </message>
    <message>
        <source>Session Timeout</source>
        <translation>세션 시간 초과</translation>
    </message>
    <message>
        <source>You&apos;re Connected!</source>
        <translation>연결되었습니다!</translation>
    </message>
    <message>
        <source>Your Device Has Been Isolated</source>
        <translation>기기가 격리되었습니다</translation>
    </message>
    <message>
        <source>You&apos;re Subscribed</source>
        <translation>구독 중입니다</translation>
    </message>
    <message>
        <source>Preferred Access Gateway listing failure</source>
        <translation>기본 액세스 게이트웨이 목록을 가져오지 못했습니다</translation>
    </message>
    <message>
        <source>Not Subscribed for Secure Connection</source>
        <translation>보안 연결을 구독하지 않았습니다</translation>
    </message>
    <message>
        <source>Setting Preferred Access Gateway Failed</source>
        <translation>기본 액세스 게이트웨이를 설정하지 못했습니다</translation>
    </message>
    <message>
        <source> Open </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> to see the compliance details.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> Check the notification page to see the compliance details</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Internet Access is blocked.</source>
        <translation>인터넷 액세스가 차단되었습니다.</translation>
    </message>
    <message>
        <source>Access to the network address </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> has been blocked.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Internet Access will be blocked at </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Access to network address </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> will be blocked at </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Internet Access enabled</source>
        <translation>인터넷 액세스가 활성화되었습니다</translation>
    </message>
</context>
<context>
    <name>kaltoui::QRCodeScreen</name>
    <message>
        <source>Form</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>If you experience an error with the QR Code above, select the &apos;Regenerate QR&apos; button below and repeat the process again. If you continue to experience issues, contact your provider for assistance.</source>
        <translation>위의 QR 코드에 오류가 있으면 아래의 &apos;QR 다시 생성&apos; 버튼을 선택하고 과정을 다시 진행하세요. 문제가 계속되면 공급자에게 문의하세요.</translation>
    </message>
    <message>
        <source>Regenerate QR</source>
        <translation>QR 다시 생성</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>취소</translation>
    </message>
</context>
<context>
    <name>kaltoui::ServiceCode</name>
    <message>
        <source>Form</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enter the account service ID below</source>
        <translation>아래에 계정 서비스 ID를 입력하세요</translation>
    </message>
    <message>
        <source>Service ID</source>
        <translation>서비스 ID</translation>
    </message>
    <message>
        <source>Submit</source>
        <translation>제출</translation>
    </message>
</context>
<context>
    <name>kaltoui::kaltointf</name>
    <message>
        <source>The service listening at the application service&apos;s address is not the system&apos;s own service. Nothing was sent to it.</source>
        <translation>애플리케이션 서비스 주소에서 수신 중인 서비스는 시스템 자체 서비스가 아닙니다. 아무것도 전송하지 않았습니다.</translation>
    </message>
</context>
</TS>
