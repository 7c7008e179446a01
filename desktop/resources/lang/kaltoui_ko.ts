<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ko_KR">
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
</context>
<context>
    <name>kaltoui::kaltointf</name>
    <message>
        <source>The service listening at the application service&apos;s address is not the system&apos;s own service. Nothing was sent to it.</source>
        <translation>애플리케이션 서비스 주소에서 수신 중인 서비스는 시스템 자체 서비스가 아닙니다. 아무것도 전송하지 않았습니다.</translation>
    </message>
</context>
</TS>
