<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="tr_TR">
<context>
    <name>Activate</name>
    <message>
        <source>Form</source>
        <translation>Form</translation>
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
        <translation>Uygulama hizmetine bağlanılamıyor</translation>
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
    <name>ActivationPending</name>
    <message>
        <source>Form</source>
        <translation>Form</translation>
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
        <translation>Ayarlar</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>Uygulama hizmetine bağlanılamıyor</translation>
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
    <name>AuthEmail</name>
    <message>
        <source>Form</source>
        <translation>Form</translation>
    </message>
    <message>
        <source>Authorization Required</source>
        <translation>Yetkilendirme gerekli</translation>
    </message>
    <message>
        <source>Email Address</source>
        <translation>E-posta adresi</translation>
    </message>
    <message>
        <source>Next</source>
        <translation>İleri</translation>
    </message>
    <message>
        <source>Skip</source>
        <translation>Atla</translation>
    </message>
    <message>
        <source>company</source>
        <translation>şirket</translation>
    </message>
    <message>
        <source>Sign in using your </source>
        <translation>Bu uç noktadan kurumsal ağa erişmek için </translation>
    </message>
    <message>
        <source> email address to access the enterprise network from this endpoint.</source>
        <translation> e-posta adresinizle oturum açın.</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>Uygulama hizmetine bağlanılamıyor</translation>
    </message>
    <message>
        <source>Invalid Email</source>
        <translation>Geçersiz e-posta</translation>
    </message>
    <message>
        <source>Invalid Email, Please contact your Administrator.</source>
        <translation>Geçersiz e-posta. Lütfen yöneticinize başvurun.</translation>
    </message>
    <message>
        <source>OTP resend blocked retry after sometime...</source>
        <translation>OTP yeniden gönderimi engellendi; daha sonra tekrar deneyin...</translation>
    </message>
    <message>
        <source>OTP attempts blocked retry after sometime...</source>
        <translation>OTP denemeleri engellendi; daha sonra tekrar deneyin...</translation>
    </message>
    <message>
        <source>User Registration Failure</source>
        <translation>Kullanıcı kaydı başarısız</translation>
    </message>
    <message>
        <source>OTP attempts blocked for : </source>
        <translation>OTP denemeleri engellendi, kalan süre: </translation>
    </message>
    <message>
        <source>Sign in using your COMPANY NAME email address to access the enterprise network from this endpoint</source>
        <translation>Bu cihazdan kurumsal ağa erişmek için ŞİRKETİNİZİN e-posta adresiyle oturum açın</translation>
    </message>
</context>
<context>
    <name>Feedback</name>
    <message>
        <source>Form</source>
        <translation>Form</translation>
    </message>
    <message>
        <source>Feedback</source>
        <translation>Geri bildirim</translation>
    </message>
    <message>
        <source>SUBJECT</source>
        <translation>KONU</translation>
    </message>
    <message>
        <source>MESSAGE</source>
        <translation>MESAJ</translation>
    </message>
    <message>
        <source>Type your message here</source>
        <translation>Mesajınızı buraya yazın</translation>
    </message>
    <message>
        <source>Submit</source>
        <translation>Gönder</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>Uygulama hizmetine bağlanılamıyor</translation>
    </message>
    <message>
        <source>The feedback is too long to send. Please shorten the message.</source>
        <translation>Geri bildirim gönderilemeyecek kadar uzun. Lütfen mesajı kısaltın.</translation>
    </message>
    <message>
        <source>Failed to submit your feedback</source>
        <translation>Geri bildiriminiz gönderilemedi</translation>
    </message>
    <message>
        <source>Agent not Activated</source>
        <translation>Aracı etkinleştirilmedi</translation>
    </message>
    <message>
        <source>Successfully submitted your feedback</source>
        <translation>Geri bildiriminiz başarıyla gönderildi</translation>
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
        <translation> Uyumluluk ayrıntılarını görmek için </translation>
    </message>
    <message>
        <source> to see the compliance details.</source>
        <translation> uygulamasını açın.</translation>
    </message>
    <message>
        <source> Check the notification page to see the compliance details</source>
        <translation> Uyumluluk ayrıntıları için bildirim sayfasına bakın</translation>
    </message>
    <message>
        <source>Internet Access is blocked.</source>
        <translation>İnternet erişimi engellendi.</translation>
    </message>
    <message>
        <source>Access to the network address </source>
        <translation>Ağ adresi </translation>
    </message>
    <message>
        <source> has been blocked.</source>
        <translation> için erişim engellendi.</translation>
    </message>
    <message>
        <source>Internet Access will be blocked at </source>
        <translation>İnternet erişimi şu saatte engellenecek: </translation>
    </message>
    <message>
        <source>.</source>
        <translation>.</translation>
    </message>
    <message>
        <source>Access to network address </source>
        <translation>Ağ adresi </translation>
    </message>
    <message>
        <source> will be blocked at </source>
        <translation> için erişim şu saatte engellenecek: </translation>
    </message>
    <message>
        <source>Internet Access enabled</source>
        <translation>İnternet erişimi etkinleştirildi</translation>
    </message>
</context>
<context>
    <name>Notification</name>
    <message>
        <source>Form</source>
        <translation>Form</translation>
    </message>
    <message>
        <source>Notifications</source>
        <translation>Bildirimler</translation>
    </message>
</context>
<context>
    <name>OtpScreen</name>
    <message>
        <source>Form</source>
        <translation>Form</translation>
    </message>
    <message>
        <source>User Verification</source>
        <translation>Kullanıcı doğrulama</translation>
    </message>
    <message>
        <source>Check your email for the One-time Password (OTP) and enter it below</source>
        <translation>E-postanızdaki tek kullanımlık parolayı (OTP) aşağıya girin</translation>
    </message>
    <message>
        <source>OTP</source>
        <translation>OTP</translation>
    </message>
    <message>
        <source>Resend OTP</source>
        <translation>OTP&apos;yi yeniden gönder</translation>
    </message>
    <message>
        <source>Submit</source>
        <translation>Gönder</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>İptal</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>Uygulama hizmetine bağlanılamıyor</translation>
    </message>
    <message>
        <source>Mail ID not found pleae go back to activation screen and try again</source>
        <translation>E-posta adresi bulunamadı; etkinleştirme ekranına dönüp tekrar deneyin</translation>
    </message>
    <message>
        <source>Mail ID not found pleae go back to email screen and try again</source>
        <translation>E-posta adresi bulunamadı; e-posta ekranına dönüp tekrar deneyin</translation>
    </message>
    <message>
        <source>Invalid Email</source>
        <translation>Geçersiz e-posta</translation>
    </message>
    <message>
        <source>Invalid OTP</source>
        <translation>Geçersiz OTP</translation>
    </message>
    <message>
        <source>OTP Resend Blocked</source>
        <translation>OTP yeniden gönderimi engellendi</translation>
    </message>
    <message>
        <source>OTP Attempts blocked</source>
        <translation>OTP denemeleri engellendi</translation>
    </message>
    <message>
        <source>User Association Failure</source>
        <translation>Kullanıcı ilişkilendirme hatası</translation>
    </message>
    <message>
        <source>You OTP is valid for </source>
        <translation>OTP geçerlilik süresi: </translation>
    </message>
    <message>
        <source>OTP attempts blocked for : </source>
        <translation>OTP denemeleri engellendi, kalan süre: </translation>
    </message>
</context>
<context>
    <name>PagSelection</name>
    <message>
        <source>Form</source>
        <translation>Form</translation>
    </message>
    <message>
        <source>Preference</source>
        <translation>Tercih</translation>
    </message>
    <message>
        <source>Apply</source>
        <translation>Uygula</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>İptal</translation>
    </message>
    <message>
        <source>No Gateways available</source>
        <translation>Kullanılabilir ağ geçidi yok</translation>
    </message>
</context>
<context>
    <name>PeerDevices</name>
    <message>
        <source>Form</source>
        <translation>Form</translation>
    </message>
    <message>
        <source>Peer Devices</source>
        <translation>Eş cihazlar</translation>
    </message>
</context>
<context>
    <name>QRCodeScreen</name>
    <message>
        <source>Form</source>
        <translation>Form</translation>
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
    <name>ServiceCode</name>
    <message>
        <source>Form</source>
        <translation>Form</translation>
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
    <name>Settings</name>
    <message>
        <source>Form</source>
        <translation>Form</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Ayarlar</translation>
    </message>
    <message>
        <source>SESSION DETAILS</source>
        <translation>OTURUM AYRINTILARI</translation>
    </message>
    <message>
        <source>Access Gateway</source>
        <translation>Erişim ağ geçidi</translation>
    </message>
    <message>
        <source>WAN</source>
        <translation>WAN</translation>
    </message>
    <message>
        <source>External IP</source>
        <translation>Dış IP</translation>
    </message>
    <message>
        <source>Access Gateway IP</source>
        <translation>Erişim ağ geçidi IP</translation>
    </message>
    <message>
        <source>Assigned IP</source>
        <translation>Atanan IP</translation>
    </message>
    <message>
        <source>Up Time</source>
        <translation>Çalışma süresi</translation>
    </message>
    <message>
        <source>EDR Connection</source>
        <translation>EDR bağlantısı</translation>
    </message>
    <message>
        <source>ACCOUNT DETAILS</source>
        <translation>HESAP AYRINTILARI</translation>
    </message>
    <message>
        <source>Device Name</source>
        <translation>Cihaz adı</translation>
    </message>
    <message>
        <source>Email</source>
        <translation>E-posta</translation>
    </message>
    <message>
        <source>TEST CONNECTIVITY</source>
        <translation>BAĞLANTIYI TEST ET</translation>
    </message>
    <message>
        <source>Try Me</source>
        <translation>Dene</translation>
    </message>
    <message>
        <source>COMPLIANCE DETAILS</source>
        <translation>UYUMLULUK AYRINTILARI</translation>
    </message>
    <message>
        <source>Notification</source>
        <translation>Bildirim</translation>
    </message>
    <message>
        <source>PEER DEVICES</source>
        <translation>EŞ CİHAZLAR</translation>
    </message>
    <message>
        <source>View All Devices</source>
        <translation>Tüm cihazları görüntüle</translation>
    </message>
    <message>
        <source>SUPPORT</source>
        <translation>DESTEK</translation>
    </message>
    <message>
        <source>Feedback</source>
        <translation>Geri bildirim</translation>
    </message>
    <message>
        <source>LEGAL</source>
        <translation>YASAL</translation>
    </message>
    <message>
        <source>Terms of Service</source>
        <translation>Hizmet şartları</translation>
    </message>
    <message>
        <source>Privacy Policy</source>
        <translation>Gizlilik politikası</translation>
    </message>
    <message>
        <source>End User License Agreement</source>
        <translation>Son kullanıcı lisans sözleşmesi</translation>
    </message>
    <message>
        <source>DEACTIVATION</source>
        <translation>DEVRE DIŞI BIRAKMA</translation>
    </message>
    <message>
        <source>Deactivate </source>
        <translation>Devre dışı bırak </translation>
    </message>
    <message>
        <source>ABOUT</source>
        <translation>HAKKINDA</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Sürüm</translation>
    </message>
    <message>
        <source>Sign Out</source>
        <translation>Oturumu kapat</translation>
    </message>
    <message>
        <source>User</source>
        <translation>Kullanıcı</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Bağlı</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>Bağlanıyor...</translation>
    </message>
    <message>
        <source>FULL</source>
        <translation>TAM</translation>
    </message>
    <message>
        <source>SPLIT</source>
        <translation>BÖLÜNMÜŞ</translation>
    </message>
    <message>
        <source>Sign In</source>
        <translation>Oturum aç</translation>
    </message>
    <message>
        <source>Enter Password : </source>
        <translation>Parolayı girin: </translation>
    </message>
    <message>
        <source>You are about to deactivate. To continue deactivation please click &apos;Yes&apos;</source>
        <translation>Cihazı devre dışı bırakmak üzeresiniz. Devam etmek için &apos;Evet&apos;e tıklayın</translation>
    </message>
    <message>
        <source>Deactivation failed, please try again or contact admin</source>
        <translation>Devre dışı bırakma başarısız; tekrar deneyin veya yöneticinize başvurun</translation>
    </message>
    <message>
        <source>Password Required</source>
        <translation>Parola gerekli</translation>
    </message>
    <message>
        <source>Wrong Password</source>
        <translation>Yanlış parola</translation>
    </message>
    <message>
        <source>Deactivation Not Allowed</source>
        <translation>Devre dışı bırakmaya izin verilmiyor</translation>
    </message>
    <message>
        <source>You are about to sign out. Click &apos;Yes&apos; to continue.</source>
        <translation>Oturumu kapatmak üzeresiniz. Devam etmek için &apos;Evet&apos;e tıklayın.</translation>
    </message>
    <message>
        <source>SignOut Failed</source>
        <translation>Oturum kapatılamadı</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Evet</translation>
    </message>
    <message>
        <source>No</source>
        <translation>Hayır</translation>
    </message>
</context>
<context>
    <name>kaltointf</name>
    <message>
        <source>The service listening at the application service&apos;s address is not the system&apos;s own service. Nothing was sent to it.</source>
        <translation>Uygulama hizmetinin adresini dinleyen hizmet sistemin kendi hizmeti değil. Ona hiçbir şey gönderilmedi.</translation>
    </message>
</context>
</TS>
