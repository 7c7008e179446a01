<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- A catalogue made with the plain class names as contexts: each text it knows comes out as
     "[Context] text". -->
<TS version="2.1">
<context>
    <name>MainWindow</name>
    <message>
        <source>Unable to connect with application service</source>
        <translation>[MainWindow] Unable to connect with application service</translation>
    </message>
    <message>
        <source>Secure Access</source>
        <translation>[MainWindow] Secure Access</translation>
    </message>
</context>
<context>
    <name>QRCodeScreen</name>
    <message>
        <source>Regenerate QR</source>
        <translation>[QRCodeScreen] Regenerate QR</translation>
    </message>
</context>
<context>
    <name>ServiceCode</name>
    <message>
        <source>Enter the account service ID below</source>
        <translation>[ServiceCode] Enter the account service ID below</translation>
    </message>
</context>
<context>
    <name>Activate</name>
    <message>
        <source>Request to Activate</source>
        <translation>[Activate] Request to Activate</translation>
    </message>
</context>
<context>
    <name>ActivationPending</name>
    <message>
        <source>Check Activation Status</source>
        <translation>[ActivationPending] Check Activation Status</translation>
    </message>
</context>
<context>
    <name>AuthEmail</name>
    <message>
        <source>Sign in using your COMPANY NAME email address to access the enterprise network from this endpoint</source>
        <translation>[AuthEmail] Sign in using your COMPANY NAME email address to access the enterprise network from this endpoint</translation>
    </message>
</context>
<context>
    <name>OtpScreen</name>
    <message>
        <source>User Verification</source>
        <translation>[OtpScreen] User Verification</translation>
    </message>
</context>
<context>
    <name>Settings</name>
    <message>
        <source>SESSION DETAILS</source>
        <translation>[Settings] SESSION DETAILS</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>[Settings] Yes</translation>
    </message>
    <message>
        <source>No</source>
        <translation>[Settings] No</translation>
    </message>
</context>
<context>
    <name>Feedback</name>
    <message>
        <source>SUBJECT</source>
        <translation>[Feedback] SUBJECT</translation>
    </message>
</context>
<context>
    <name>PagSelection</name>
    <message>
        <source>Preference</source>
        <translation>[PagSelection] Preference</translation>
    </message>
</context>
<context>
    <name>Notification</name>
    <message>
        <source>Notifications</source>
        <translation>[Notification] Notifications</translation>
    </message>
</context>
<context>
    <name>PeerDevices</name>
    <message>
        <source>Peer Devices</source>
        <translation>[PeerDevices] Peer Devices</translation>
    </message>
</context>
<context>
    <name>kaltointf</name>
    <message>
        <source>The service listening at the application service&apos;s address is not the system&apos;s own service. Nothing was sent to it.</source>
        <translation>[kaltointf] The service listening at the application service&apos;s address is not the system&apos;s own service. Nothing was sent to it.</translation>
    </message>
</context>
</TS>
