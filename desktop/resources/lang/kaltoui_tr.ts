<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="tr_TR">
<context>
    <name>kaltoui::Activate</name>
    <message>
        <source>Form</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Contact your administrator for the Activation Code</source>
        <translation>Etkinleştirme kodu için yöneticinize başvurun</translation>
    </message>
    <message>
        <source>CODE</source>
        <translation>KOD</translation>
    </message>
    <message>
        <source>DEVICE NAME (Optional)</source>
        <translation>CİHAZ ADI (isteğe bağlı)</translation>
    </message>
    <message>
        <source>I have read and agree to terms of</source>
        <translation>Şu belgenin koşullarını okudum ve kabul ediyorum:</translation>
    </message>
    <message>
        <source>End User License Agreement</source>
        <translation>Son Kullanıcı Lisans Sözleşmesi</translation>
    </message>
    <message>
        <source>Request to Activate</source>
        <translation>Etkinleştirme İste</translation>
    </message>
    <message>
        <source>Contact Support</source>
        <translation>Destekle İletişime Geçin</translation>
    </message>
    <message>
        <source>Email</source>
        <translation>E-posta</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation type="unfinished">Uygulama hizmetine bağlanılamıyor</translation>
    </message>
    <message>
        <source>Invalid Activation Code</source>
        <translation>Geçersiz Etkinleştirme Kodu</translation>
    </message>
    <message>
        <source>Invalid Name</source>
        <translation>Geçersiz Ad</translation>
    </message>
    <message>
        <source>Activation Failure due to Connectivity Issues</source>
        <translation>Bağlantı sorunları nedeniyle etkinleştirme başarısız</translation>
    </message>
    <message>
        <source>Agent Not Activated</source>
        <translation>Aracı Etkinleştirilmedi</translation>
    </message>
    <message>
        <source>Duplicate Device Name</source>
        <translation>Yinelenen Cihaz Adı</translation>
    </message>
    <message>
        <source>Device Activation Is Not Allowed, Please Contact Your Administrator</source>
        <translation>Cihaz etkinleştirmeye izin verilmiyor, lütfen yöneticinize başvurun</translation>
    </message>
    <message>
        <source>Activation Code Expired</source>
        <translation>Etkinleştirme Kodunun Süresi Doldu</translation>
    </message>
    <message>
        <source>Maximum Number Of Devices Reached For Your Account</source>
        <translation>Hesabınız için en fazla cihaz sayısına ulaşıldı</translation>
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
        <translation>Etkinleştirme bekleniyor...</translation>
    </message>
    <message>
        <source>Your Administrator has been notified.</source>
        <translation>Yöneticinize bildirildi.</translation>
    </message>
    <message>
        <source>Resend Verification Email</source>
        <translation>Doğrulama E-postasını Yeniden Gönder</translation>
    </message>
    <message>
        <source>Check Activation Status</source>
        <translation>Etkinleştirme Durumunu Denetle</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation type="unfinished">Ayarlar</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation type="unfinished">Uygulama hizmetine bağlanılamıyor</translation>
    </message>
    <message>
        <source>Admin approval pending</source>
        <translation>Yönetici onayı bekleniyor</translation>
    </message>
    <message>
        <source>Verification Request Failed</source>
        <translation>Doğrulama İsteği Başarısız</translation>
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
    <message>
        <source>Version %1</source>
        <translation>Sürüm %1</translation>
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
        <translation>Bilgiler alınıyor</translation>
    </message>
    <message>
        <source>You&apos;re disconnecting...</source>
        <translation>Bağlantı kesiliyor...</translation>
    </message>
    <message>
        <source>You&apos;re connecting...</source>
        <translation>Bağlanıyor...</translation>
    </message>
    <message>
        <source>User authentication is in progress</source>
        <translation>Kullanıcı kimlik doğrulaması sürüyor</translation>
    </message>
    <message>
        <source>User authentication failed</source>
        <translation>Kullanıcı kimlik doğrulaması başarısız</translation>
    </message>
    <message>
        <source>User authentication successful</source>
        <translation>Kullanıcı kimlik doğrulaması başarılı</translation>
    </message>
    <message>
        <source>You&apos;re connected!</source>
        <translation>Bağlandınız!</translation>
    </message>
    <message>
        <source>You&apos;re already in the network</source>
        <translation>Zaten ağdasınız</translation>
    </message>
    <message>
        <source>You&apos;re not connected</source>
        <translation>Bağlı değilsiniz</translation>
    </message>
    <message>
        <source>Discovery In Progress</source>
        <translation>Keşif sürüyor</translation>
    </message>
    <message>
        <source>Fetching Preferred Access Gateway Information</source>
        <translation>Tercih edilen erişim ağ geçidi bilgileri alınıyor</translation>
    </message>
    <message>
        <source>Checking Preferred Access Gateway Reachability</source>
        <translation>Tercih edilen erişim ağ geçidine erişilebilirlik denetleniyor</translation>
    </message>
    <message>
        <source>Fetching Profile</source>
        <translation>Profil alınıyor</translation>
    </message>
    <message>
        <source>You&apos;re Already in the Network</source>
        <translation>Zaten ağdasınız</translation>
    </message>
    <message>
        <source>Creating Session</source>
        <translation>Oturum oluşturuluyor</translation>
    </message>
    <message>
        <source>Session Timeout</source>
        <translation>Oturum zaman aşımı</translation>
    </message>
    <message>
        <source>You&apos;re Connected!</source>
        <translation>Bağlandınız!</translation>
    </message>
    <message>
        <source>Your Device Has Been Isolated</source>
        <translation>Cihazınız yalıtıldı</translation>
    </message>
    <message>
        <source>You&apos;re Subscribed</source>
        <translation>Abonesiniz</translation>
    </message>
    <message>
        <source>Preferred Access Gateway listing failure</source>
        <translation>Tercih edilen erişim ağ geçitleri listelenemedi</translation>
    </message>
    <message>
        <source>Not Subscribed for Secure Connection</source>
        <translation>Güvenli bağlantı aboneliği yok</translation>
    </message>
    <message>
        <source>Setting Preferred Access Gateway Failed</source>
        <translation>Tercih edilen erişim ağ geçidi ayarlanamadı</translation>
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
        <translation>İnternet erişimi engellendi.</translation>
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
        <translation>İnternet erişimi etkinleştirildi</translation>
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
        <translation>Yukarıdaki QR koduyla ilgili bir hata yaşarsanız aşağıdaki &apos;QR&apos;yi yeniden oluştur&apos; düğmesini seçip işlemi yineleyin. Sorun sürerse yardım için sağlayıcınıza başvurun.</translation>
    </message>
    <message>
        <source>Regenerate QR</source>
        <translation>QR&apos;yi yeniden oluştur</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>İptal</translation>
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
        <translation>Hesabın hizmet kimliğini aşağıya girin</translation>
    </message>
    <message>
        <source>Service ID</source>
        <translation>Hizmet Kimliği</translation>
    </message>
    <message>
        <source>Submit</source>
        <translation>Gönder</translation>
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
