<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ko_KR">
<context>
    <name>Activate</name>
    <message>
        <source>Form</source>
        <translation>양식</translation>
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
        <translation>애플리케이션 서비스에 연결할 수 없습니다</translation>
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
    <name>ActivationPending</name>
    <message>
        <source>Form</source>
        <translation>양식</translation>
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
        <translation>설정</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>애플리케이션 서비스에 연결할 수 없습니다</translation>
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
    <name>AuthEmail</name>
    <message>
        <source>Form</source>
        <translation>양식</translation>
    </message>
    <message>
        <source>Authorization Required</source>
        <translation>인증 필요</translation>
    </message>
    <message>
        <source>Email Address</source>
        <translation>이메일 주소</translation>
    </message>
    <message>
        <source>Next</source>
        <translation>다음</translation>
    </message>
    <message>
        <source>Skip</source>
        <translation>건너뛰기</translation>
    </message>
    <message>
        <source>company</source>
        <translation>회사</translation>
    </message>
    <message>
        <source>Sign in using your </source>
        <translation>다음 회사의 이메일 주소로 로그인하여 이 엔드포인트에서 기업 네트워크에 접속하세요: </translation>
    </message>
    <message>
        <source> email address to access the enterprise network from this endpoint.</source>
        <translation>.</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>애플리케이션 서비스에 연결할 수 없습니다</translation>
    </message>
    <message>
        <source>Invalid Email</source>
        <translation>잘못된 이메일</translation>
    </message>
    <message>
        <source>Invalid Email, Please contact your Administrator.</source>
        <translation>잘못된 이메일입니다. 관리자에게 문의하세요.</translation>
    </message>
    <message>
        <source>OTP resend blocked retry after sometime...</source>
        <translation>OTP 재전송이 차단되었습니다. 잠시 후 다시 시도하세요...</translation>
    </message>
    <message>
        <source>OTP attempts blocked retry after sometime...</source>
        <translation>OTP 시도가 차단되었습니다. 잠시 후 다시 시도하세요...</translation>
    </message>
    <message>
        <source>User Registration Failure</source>
        <translation>사용자 등록 실패</translation>
    </message>
    <message>
        <source>OTP attempts blocked for : </source>
        <translation>OTP 시도 차단 남은 시간: </translation>
    </message>
    <message>
        <source>Sign in using your COMPANY NAME email address to access the enterprise network from this endpoint</source>
        <translation>이 장치에서 기업 네트워크에 액세스하려면 회사 이메일 주소로 로그인하세요</translation>
    </message>
</context>
<context>
    <name>Feedback</name>
    <message>
        <source>Form</source>
        <translation>양식</translation>
    </message>
    <message>
        <source>Feedback</source>
        <translation>피드백</translation>
    </message>
    <message>
        <source>SUBJECT</source>
        <translation>제목</translation>
    </message>
    <message>
        <source>MESSAGE</source>
        <translation>메시지</translation>
    </message>
    <message>
        <source>Type your message here</source>
        <translation>여기에 메시지를 입력하세요</translation>
    </message>
    <message>
        <source>Submit</source>
        <translation>제출</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>애플리케이션 서비스에 연결할 수 없습니다</translation>
    </message>
    <message>
        <source>The feedback is too long to send. Please shorten the message.</source>
        <translation>피드백이 너무 길어 보낼 수 없습니다. 메시지를 줄여 주세요.</translation>
    </message>
    <message>
        <source>Failed to submit your feedback</source>
        <translation>피드백을 제출하지 못했습니다</translation>
    </message>
    <message>
        <source>Agent not Activated</source>
        <translation>에이전트가 활성화되지 않았습니다</translation>
    </message>
    <message>
        <source>Successfully submitted your feedback</source>
        <translation>피드백이 제출되었습니다</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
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
        <translation> </translation>
    </message>
    <message>
        <source> to see the compliance details.</source>
        <translation>을(를) 열어 규정 준수 세부 정보를 확인하세요.</translation>
    </message>
    <message>
        <source> Check the notification page to see the compliance details</source>
        <translation> 알림 페이지에서 규정 준수 세부 정보를 확인하세요</translation>
    </message>
    <message>
        <source>Internet Access is blocked.</source>
        <translation>인터넷 액세스가 차단되었습니다.</translation>
    </message>
    <message>
        <source>Access to the network address </source>
        <translation>네트워크 주소 </translation>
    </message>
    <message>
        <source> has been blocked.</source>
        <translation>에 대한 액세스가 차단되었습니다.</translation>
    </message>
    <message>
        <source>Internet Access will be blocked at </source>
        <translation>인터넷 액세스가 다음 시각에 차단됩니다: </translation>
    </message>
    <message>
        <source>.</source>
        <translation>.</translation>
    </message>
    <message>
        <source>Access to network address </source>
        <translation>네트워크 주소 </translation>
    </message>
    <message>
        <source> will be blocked at </source>
        <translation>에 대한 액세스가 다음 시각에 차단됩니다: </translation>
    </message>
    <message>
        <source>Internet Access enabled</source>
        <translation>인터넷 액세스가 활성화되었습니다</translation>
    </message>
</context>
<context>
    <name>Notification</name>
    <message>
        <source>Form</source>
        <translation>양식</translation>
    </message>
    <message>
        <source>Notifications</source>
        <translation>알림</translation>
    </message>
</context>
<context>
    <name>OtpScreen</name>
    <message>
        <source>Form</source>
        <translation>양식</translation>
    </message>
    <message>
        <source>User Verification</source>
        <translation>사용자 확인</translation>
    </message>
    <message>
        <source>Check your email for the One-time Password (OTP) and enter it below</source>
        <translation>이메일에서 일회용 비밀번호(OTP)를 확인하고 아래에 입력하세요</translation>
    </message>
    <message>
        <source>OTP</source>
        <translation>OTP</translation>
    </message>
    <message>
        <source>Resend OTP</source>
        <translation>OTP 재전송</translation>
    </message>
    <message>
        <source>Submit</source>
        <translation>제출</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>취소</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>애플리케이션 서비스에 연결할 수 없습니다</translation>
    </message>
    <message>
        <source>Mail ID not found pleae go back to activation screen and try again</source>
        <translation>이메일 주소가 없습니다. 활성화 화면으로 돌아가 다시 시도하세요</translation>
    </message>
    <message>
        <source>Mail ID not found pleae go back to email screen and try again</source>
        <translation>이메일 주소가 없습니다. 이메일 화면으로 돌아가 다시 시도하세요</translation>
    </message>
    <message>
        <source>Invalid Email</source>
        <translation>잘못된 이메일</translation>
    </message>
    <message>
        <source>Invalid OTP</source>
        <translation>잘못된 OTP</translation>
    </message>
    <message>
        <source>OTP Resend Blocked</source>
        <translation>OTP 재전송 차단됨</translation>
    </message>
    <message>
        <source>OTP Attempts blocked</source>
        <translation>OTP 시도 차단됨</translation>
    </message>
    <message>
        <source>User Association Failure</source>
        <translation>사용자 연결 실패</translation>
    </message>
    <message>
        <source>You OTP is valid for </source>
        <translation>OTP 유효 시간: </translation>
    </message>
    <message>
        <source>OTP attempts blocked for : </source>
        <translation>OTP 시도 차단 남은 시간: </translation>
    </message>
</context>
<context>
    <name>PagSelection</name>
    <message>
        <source>Form</source>
        <translation>양식</translation>
    </message>
    <message>
        <source>Preference</source>
        <translation>기본 설정</translation>
    </message>
    <message>
        <source>Apply</source>
        <translation>적용</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>취소</translation>
    </message>
    <message>
        <source>No Gateways available</source>
        <translation>사용 가능한 게이트웨이가 없습니다</translation>
    </message>
</context>
<context>
    <name>PeerDevices</name>
    <message>
        <source>Form</source>
        <translation>양식</translation>
    </message>
    <message>
        <source>Peer Devices</source>
        <translation>피어 장치</translation>
    </message>
</context>
<context>
    <name>QRCodeScreen</name>
    <message>
        <source>Form</source>
        <translation>양식</translation>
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
    <name>ServiceCode</name>
    <message>
        <source>Form</source>
        <translation>양식</translation>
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
    <name>Settings</name>
    <message>
        <source>Form</source>
        <translation>양식</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>설정</translation>
    </message>
    <message>
        <source>SESSION DETAILS</source>
        <translation>세션 정보</translation>
    </message>
    <message>
        <source>Access Gateway</source>
        <translation>액세스 게이트웨이</translation>
    </message>
    <message>
        <source>WAN</source>
        <translation>WAN</translation>
    </message>
    <message>
        <source>External IP</source>
        <translation>외부 IP</translation>
    </message>
    <message>
        <source>Access Gateway IP</source>
        <translation>액세스 게이트웨이 IP</translation>
    </message>
    <message>
        <source>Assigned IP</source>
        <translation>할당된 IP</translation>
    </message>
    <message>
        <source>Up Time</source>
        <translation>가동 시간</translation>
    </message>
    <message>
        <source>EDR Connection</source>
        <translation>EDR 연결</translation>
    </message>
    <message>
        <source>ACCOUNT DETAILS</source>
        <translation>계정 정보</translation>
    </message>
    <message>
        <source>Device Name</source>
        <translation>장치 이름</translation>
    </message>
    <message>
        <source>Email</source>
        <translation>이메일</translation>
    </message>
    <message>
        <source>TEST CONNECTIVITY</source>
        <translation>연결 테스트</translation>
    </message>
    <message>
        <source>Try Me</source>
        <translation>테스트</translation>
    </message>
    <message>
        <source>COMPLIANCE DETAILS</source>
        <translation>규정 준수 정보</translation>
    </message>
    <message>
        <source>Notification</source>
        <translation>알림</translation>
    </message>
    <message>
        <source>PEER DEVICES</source>
        <translation>피어 장치</translation>
    </message>
    <message>
        <source>View All Devices</source>
        <translation>모든 장치 보기</translation>
    </message>
    <message>
        <source>SUPPORT</source>
        <translation>지원</translation>
    </message>
    <message>
        <source>Feedback</source>
        <translation>피드백</translation>
    </message>
    <message>
        <source>LEGAL</source>
        <translation>법적 고지</translation>
    </message>
    <message>
        <source>Terms of Service</source>
        <translation>서비스 약관</translation>
    </message>
    <message>
        <source>Privacy Policy</source>
        <translation>개인정보 처리방침</translation>
    </message>
    <message>
        <source>End User License Agreement</source>
        <translation>최종 사용자 라이선스 계약</translation>
    </message>
    <message>
        <source>DEACTIVATION</source>
        <translation>비활성화</translation>
    </message>
    <message>
        <source>Deactivate </source>
        <translation>비활성화 </translation>
    </message>
    <message>
        <source>ABOUT</source>
        <translation>정보</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>버전</translation>
    </message>
    <message>
        <source>Sign Out</source>
        <translation>로그아웃</translation>
    </message>
    <message>
        <source>User</source>
        <translation>사용자</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>연결됨</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>연결 중...</translation>
    </message>
    <message>
        <source>FULL</source>
        <translation>전체</translation>
    </message>
    <message>
        <source>SPLIT</source>
        <translation>분할</translation>
    </message>
    <message>
        <source>Sign In</source>
        <translation>로그인</translation>
    </message>
    <message>
        <source>Enter Password : </source>
        <translation>비밀번호 입력: </translation>
    </message>
    <message>
        <source>You are about to deactivate. To continue deactivation please click &apos;Yes&apos;</source>
        <translation>장치를 비활성화하려고 합니다. 계속하려면 &apos;예&apos;를 클릭하세요</translation>
    </message>
    <message>
        <source>Deactivation failed, please try again or contact admin</source>
        <translation>비활성화에 실패했습니다. 다시 시도하거나 관리자에게 문의하세요</translation>
    </message>
    <message>
        <source>Password Required</source>
        <translation>비밀번호 필요</translation>
    </message>
    <message>
        <source>Wrong Password</source>
        <translation>잘못된 비밀번호</translation>
    </message>
    <message>
        <source>Deactivation Not Allowed</source>
        <translation>비활성화가 허용되지 않습니다</translation>
    </message>
    <message>
        <source>You are about to sign out. Click &apos;Yes&apos; to continue.</source>
        <translation>로그아웃하려고 합니다. 계속하려면 &apos;예&apos;를 클릭하세요.</translation>
    </message>
    <message>
        <source>SignOut Failed</source>
        <translation>로그아웃 실패</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>예</translation>
    </message>
    <message>
        <source>No</source>
        <translation>아니요</translation>
    </message>
</context>
<context>
    <name>kaltointf</name>
    <message>
        <source>The service listening at the application service&apos;s address is not the system&apos;s own service. Nothing was sent to it.</source>
        <translation>애플리케이션 서비스 주소에서 수신 중인 서비스는 시스템 자체 서비스가 아닙니다. 아무것도 전송하지 않았습니다.</translation>
    </message>
</context>
</TS>
