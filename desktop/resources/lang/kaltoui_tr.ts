<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="tr_TR">
<context>
    <name>kaltoui::MainWindow</name>
    <message>
        <source>MainWindow</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>You&apos;re Not Connected</source>
        <translation>Bağlı Değilsiniz</translation>
    </message>
    <message>
        <source>Secure Access</source>
        <translation>Güvenli Erişim</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Ayarlar</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>Uygulama hizmetine bağlanılamıyor</translation>
    </message>
</context>
<context>
    <name>kaltoui::kaltointf</name>
    <message>
        <source>The service listening at the application service&apos;s address is not the system&apos;s own service. Nothing was sent to it.</source>
        <translation>Uygulama hizmetinin adresini dinleyen hizmet sistemin kendi hizmeti değil. Ona hiçbir şey gönderilmedi.</translation>
    </message>
</context>
</TS>
