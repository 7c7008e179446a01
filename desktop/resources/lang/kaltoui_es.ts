<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es_ES">
<context>
    <name>Activate</name>
    <message>
        <source>Form</source>
        <translation>Formulario</translation>
    </message>
    <message>
        <source>Contact your administrator for the Activation Code</source>
        <translation>Solicite el código de activación a su administrador</translation>
    </message>
    <message>
        <source>CODE</source>
        <translation>CÓDIGO</translation>
    </message>
    <message>
        <source>DEVICE NAME (Optional)</source>
        <translation>NOMBRE DEL DISPOSITIVO (opcional)</translation>
    </message>
    <message>
        <source>I have read and agree to terms of</source>
        <translation>He leído y acepto los términos del</translation>
    </message>
    <message>
        <source>End User License Agreement</source>
        <translation>Contrato de licencia de usuario final</translation>
    </message>
    <message>
        <source>Request to Activate</source>
        <translation>Solicitar la activación</translation>
    </message>
    <message>
        <source>Contact Support</source>
        <translation>Contactar con el soporte</translation>
    </message>
    <message>
        <source>Email</source>
        <translation>Correo electrónico</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>No se puede conectar con el servicio de la aplicación</translation>
    </message>
    <message>
        <source>Invalid Activation Code</source>
        <translation>Código de activación no válido</translation>
    </message>
    <message>
        <source>Invalid Name</source>
        <translation>Nombre no válido</translation>
    </message>
    <message>
        <source>Activation Failure due to Connectivity Issues</source>
        <translation>Error de activación por problemas de conexión</translation>
    </message>
    <message>
        <source>Agent Not Activated</source>
        <translation>Agente no activado</translation>
    </message>
    <message>
        <source>Duplicate Device Name</source>
        <translation>Nombre de dispositivo duplicado</translation>
    </message>
    <message>
        <source>Device Activation Is Not Allowed, Please Contact Your Administrator</source>
        <translation>No se permite activar el dispositivo. Póngase en contacto con su administrador</translation>
    </message>
    <message>
        <source>Activation Code Expired</source>
        <translation>El código de activación ha caducado</translation>
    </message>
    <message>
        <source>Maximum Number Of Devices Reached For Your Account</source>
        <translation>Se ha alcanzado el número máximo de dispositivos de su cuenta</translation>
    </message>
</context>
<context>
    <name>ActivationPending</name>
    <message>
        <source>Form</source>
        <translation>Formulario</translation>
    </message>
    <message>
        <source>Activation is pending...</source>
        <translation>La activación está pendiente...</translation>
    </message>
    <message>
        <source>Your Administrator has been notified.</source>
        <translation>Se ha avisado a su administrador.</translation>
    </message>
    <message>
        <source>Resend Verification Email</source>
        <translation>Reenviar el correo de verificación</translation>
    </message>
    <message>
        <source>Check Activation Status</source>
        <translation>Comprobar el estado de activación</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Configuración</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>No se puede conectar con el servicio de la aplicación</translation>
    </message>
    <message>
        <source>Admin approval pending</source>
        <translation>Pendiente de aprobación del administrador</translation>
    </message>
    <message>
        <source>Verification Request Failed</source>
        <translation>Error en la solicitud de verificación</translation>
    </message>
</context>
<context>
    <name>AuthEmail</name>
    <message>
        <source>Form</source>
        <translation>Formulario</translation>
    </message>
    <message>
        <source>Authorization Required</source>
        <translation>Autorización requerida</translation>
    </message>
    <message>
        <source>Email Address</source>
        <translation>Dirección de correo electrónico</translation>
    </message>
    <message>
        <source>Next</source>
        <translation>Siguiente</translation>
    </message>
    <message>
        <source>Skip</source>
        <translation>Omitir</translation>
    </message>
    <message>
        <source>company</source>
        <translation>empresa</translation>
    </message>
    <message>
        <source>Sign in using your </source>
        <translation>Inicie sesión con su dirección de correo de </translation>
    </message>
    <message>
        <source> email address to access the enterprise network from this endpoint.</source>
        <translation> para acceder a la red empresarial desde este equipo.</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>No se puede conectar con el servicio de la aplicación</translation>
    </message>
    <message>
        <source>Invalid Email</source>
        <translation>Correo electrónico no válido</translation>
    </message>
    <message>
        <source>Invalid Email, Please contact your Administrator.</source>
        <translation>Correo electrónico no válido. Póngase en contacto con su administrador.</translation>
    </message>
    <message>
        <source>OTP resend blocked retry after sometime...</source>
        <translation>Reenvío de OTP bloqueado; inténtelo más tarde...</translation>
    </message>
    <message>
        <source>OTP attempts blocked retry after sometime...</source>
        <translation>Intentos de OTP bloqueados; inténtelo más tarde...</translation>
    </message>
    <message>
        <source>User Registration Failure</source>
        <translation>Error en el registro del usuario</translation>
    </message>
    <message>
        <source>OTP attempts blocked for : </source>
        <translation>Intentos de OTP bloqueados durante: </translation>
    </message>
    <message>
        <source>Sign in using your COMPANY NAME email address to access the enterprise network from this endpoint</source>
        <translation>Inicie sesión con la dirección de correo electrónico de su EMPRESA para acceder a la red empresarial desde este equipo</translation>
    </message>
</context>
<context>
    <name>Feedback</name>
    <message>
        <source>Form</source>
        <translation>Formulario</translation>
    </message>
    <message>
        <source>Feedback</source>
        <translation>Comentarios</translation>
    </message>
    <message>
        <source>SUBJECT</source>
        <translation>ASUNTO</translation>
    </message>
    <message>
        <source>MESSAGE</source>
        <translation>MENSAJE</translation>
    </message>
    <message>
        <source>Type your message here</source>
        <translation>Escriba aquí su mensaje</translation>
    </message>
    <message>
        <source>Submit</source>
        <translation>Enviar</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>No se puede conectar con el servicio de la aplicación</translation>
    </message>
    <message>
        <source>The feedback is too long to send. Please shorten the message.</source>
        <translation>Los comentarios son demasiado largos para enviarlos. Acorte el mensaje.</translation>
    </message>
    <message>
        <source>Failed to submit your feedback</source>
        <translation>No se pudieron enviar sus comentarios</translation>
    </message>
    <message>
        <source>Agent not Activated</source>
        <translation>Agente no activado</translation>
    </message>
    <message>
        <source>Successfully submitted your feedback</source>
        <translation>Sus comentarios se enviaron correctamente</translation>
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
        <translation>No está conectado</translation>
    </message>
    <message>
        <source>Secure Access</source>
        <translation>Acceso seguro</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Configuración</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>No se puede conectar con el servicio de la aplicación</translation>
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
        <translation>Obteniendo información</translation>
    </message>
    <message>
        <source>You&apos;re disconnecting...</source>
        <translation>Desconectando...</translation>
    </message>
    <message>
        <source>You&apos;re connecting...</source>
        <translation>Conectando...</translation>
    </message>
    <message>
        <source>User authentication is in progress</source>
        <translation>Autenticación del usuario en curso</translation>
    </message>
    <message>
        <source>User authentication failed</source>
        <translation>Error en la autenticación del usuario</translation>
    </message>
    <message>
        <source>User authentication successful</source>
        <translation>Autenticación del usuario correcta</translation>
    </message>
    <message>
        <source>You&apos;re connected!</source>
        <translation>¡Está conectado!</translation>
    </message>
    <message>
        <source>You&apos;re already in the network</source>
        <translation>Ya está en la red</translation>
    </message>
    <message>
        <source>You&apos;re not connected</source>
        <translation>No está conectado</translation>
    </message>
    <message>
        <source>Discovery In Progress</source>
        <translation>Detección en curso</translation>
    </message>
    <message>
        <source>Fetching Preferred Access Gateway Information</source>
        <translation>Obteniendo la información de la puerta de enlace de acceso preferida</translation>
    </message>
    <message>
        <source>Checking Preferred Access Gateway Reachability</source>
        <translation>Comprobando la accesibilidad de la puerta de enlace de acceso preferida</translation>
    </message>
    <message>
        <source>Fetching Profile</source>
        <translation>Obteniendo el perfil</translation>
    </message>
    <message>
        <source>You&apos;re Already in the Network</source>
        <translation>Ya está en la red</translation>
    </message>
    <message>
        <source>Creating Session</source>
        <translation>Creando la sesión</translation>
    </message>
    <message>
        <source>Session Timeout</source>
        <translation>Tiempo de sesión agotado</translation>
    </message>
    <message>
        <source>You&apos;re Connected!</source>
        <translation>¡Está conectado!</translation>
    </message>
    <message>
        <source>Your Device Has Been Isolated</source>
        <translation>Su dispositivo ha sido aislado</translation>
    </message>
    <message>
        <source>You&apos;re Subscribed</source>
        <translation>Está suscrito</translation>
    </message>
    <message>
        <source>Preferred Access Gateway listing failure</source>
        <translation>Error al listar las puertas de enlace de acceso preferidas</translation>
    </message>
    <message>
        <source>Not Subscribed for Secure Connection</source>
        <translation>Sin suscripción a la conexión segura</translation>
    </message>
    <message>
        <source>Setting Preferred Access Gateway Failed</source>
        <translation>No se pudo establecer la puerta de enlace de acceso preferida</translation>
    </message>
    <message>
        <source> Open </source>
        <translation> Abra </translation>
    </message>
    <message>
        <source> to see the compliance details.</source>
        <translation> para ver los detalles de cumplimiento.</translation>
    </message>
    <message>
        <source> Check the notification page to see the compliance details</source>
        <translation> Consulte la página de notificaciones para ver los detalles de cumplimiento</translation>
    </message>
    <message>
        <source>Internet Access is blocked.</source>
        <translation>El acceso a Internet está bloqueado.</translation>
    </message>
    <message>
        <source>Access to the network address </source>
        <translation>El acceso a la dirección de red </translation>
    </message>
    <message>
        <source> has been blocked.</source>
        <translation> ha sido bloqueado.</translation>
    </message>
    <message>
        <source>Internet Access will be blocked at </source>
        <translation>El acceso a Internet se bloqueará a las </translation>
    </message>
    <message>
        <source>.</source>
        <translation>.</translation>
    </message>
    <message>
        <source>Access to network address </source>
        <translation>El acceso a la dirección de red </translation>
    </message>
    <message>
        <source> will be blocked at </source>
        <translation> se bloqueará a las </translation>
    </message>
    <message>
        <source>Internet Access enabled</source>
        <translation>Acceso a Internet habilitado</translation>
    </message>
</context>
<context>
    <name>Notification</name>
    <message>
        <source>Form</source>
        <translation>Formulario</translation>
    </message>
    <message>
        <source>Notifications</source>
        <translation>Notificaciones</translation>
    </message>
</context>
<context>
    <name>OtpScreen</name>
    <message>
        <source>Form</source>
        <translation>Formulario</translation>
    </message>
    <message>
        <source>User Verification</source>
        <translation>Verificación del usuario</translation>
    </message>
    <message>
        <source>Check your email for the One-time Password (OTP) and enter it below</source>
        <translation>Busque en su correo la contraseña de un solo uso (OTP) e introdúzcala a continuación</translation>
    </message>
    <message>
        <source>OTP</source>
        <translation>OTP</translation>
    </message>
    <message>
        <source>Resend OTP</source>
        <translation>Reenviar OTP</translation>
    </message>
    <message>
        <source>Submit</source>
        <translation>Enviar</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancelar</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>No se puede conectar con el servicio de la aplicación</translation>
    </message>
    <message>
        <source>Mail ID not found pleae go back to activation screen and try again</source>
        <translation>No se encontró la dirección de correo; vuelva a la pantalla de activación e inténtelo de nuevo</translation>
    </message>
    <message>
        <source>Mail ID not found pleae go back to email screen and try again</source>
        <translation>No se encontró la dirección de correo; vuelva a la pantalla de correo e inténtelo de nuevo</translation>
    </message>
    <message>
        <source>Invalid Email</source>
        <translation>Correo electrónico no válido</translation>
    </message>
    <message>
        <source>Invalid OTP</source>
        <translation>OTP no válida</translation>
    </message>
    <message>
        <source>OTP Resend Blocked</source>
        <translation>Reenvío de OTP bloqueado</translation>
    </message>
    <message>
        <source>OTP Attempts blocked</source>
        <translation>Intentos de OTP bloqueados</translation>
    </message>
    <message>
        <source>User Association Failure</source>
        <translation>Error al asociar el usuario</translation>
    </message>
    <message>
        <source>You OTP is valid for </source>
        <translation>Su OTP es válida durante </translation>
    </message>
    <message>
        <source>OTP attempts blocked for : </source>
        <translation>Intentos de OTP bloqueados durante: </translation>
    </message>
</context>
<context>
    <name>PagSelection</name>
    <message>
        <source>Form</source>
        <translation>Formulario</translation>
    </message>
    <message>
        <source>Preference</source>
        <translation>Preferencia</translation>
    </message>
    <message>
        <source>Apply</source>
        <translation>Aplicar</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancelar</translation>
    </message>
    <message>
        <source>No Gateways available</source>
        <translation>No hay puertas de enlace disponibles</translation>
    </message>
</context>
<context>
    <name>PeerDevices</name>
    <message>
        <source>Form</source>
        <translation>Formulario</translation>
    </message>
    <message>
        <source>Peer Devices</source>
        <translation>Dispositivos del mismo nivel</translation>
    </message>
</context>
<context>
    <name>QRCodeScreen</name>
    <message>
        <source>Form</source>
        <translation>Formulario</translation>
    </message>
    <message>
        <source>If you experience an error with the QR Code above, select the &apos;Regenerate QR&apos; button below and repeat the process again. If you continue to experience issues, contact your provider for assistance.</source>
        <translation>Si tiene algún problema con el código QR anterior, seleccione el botón &apos;Regenerar QR&apos; y repita el proceso. Si el problema continúa, póngase en contacto con su proveedor.</translation>
    </message>
    <message>
        <source>Regenerate QR</source>
        <translation>Regenerar QR</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancelar</translation>
    </message>
</context>
<context>
    <name>ServiceCode</name>
    <message>
        <source>Form</source>
        <translation>Formulario</translation>
    </message>
    <message>
        <source>Enter the account service ID below</source>
        <translation>Introduzca abajo el ID de servicio de la cuenta</translation>
    </message>
    <message>
        <source>Service ID</source>
        <translation>ID de servicio</translation>
    </message>
    <message>
        <source>Submit</source>
        <translation>Enviar</translation>
    </message>
</context>
<context>
    <name>Settings</name>
    <message>
        <source>Form</source>
        <translation>Formulario</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Configuración</translation>
    </message>
    <message>
        <source>SESSION DETAILS</source>
        <translation>DETALLES DE LA SESIÓN</translation>
    </message>
    <message>
        <source>Access Gateway</source>
        <translation>Puerta de enlace de acceso</translation>
    </message>
    <message>
        <source>WAN</source>
        <translation>WAN</translation>
    </message>
    <message>
        <source>External IP</source>
        <translation>IP externa</translation>
    </message>
    <message>
        <source>Access Gateway IP</source>
        <translation>IP de la puerta de enlace</translation>
    </message>
    <message>
        <source>Assigned IP</source>
        <translation>IP asignada</translation>
    </message>
    <message>
        <source>Up Time</source>
        <translation>Tiempo activo</translation>
    </message>
    <message>
        <source>EDR Connection</source>
        <translation>Conexión EDR</translation>
    </message>
    <message>
        <source>ACCOUNT DETAILS</source>
        <translation>DETALLES DE LA CUENTA</translation>
    </message>
    <message>
        <source>Device Name</source>
        <translation>Nombre del dispositivo</translation>
    </message>
    <message>
        <source>Email</source>
        <translation>Correo electrónico</translation>
    </message>
    <message>
        <source>TEST CONNECTIVITY</source>
        <translation>PROBAR LA CONECTIVIDAD</translation>
    </message>
    <message>
        <source>Try Me</source>
        <translation>Probar</translation>
    </message>
    <message>
        <source>COMPLIANCE DETAILS</source>
        <translation>DETALLES DE CUMPLIMIENTO</translation>
    </message>
    <message>
        <source>Notification</source>
        <translation>Notificación</translation>
    </message>
    <message>
        <source>PEER DEVICES</source>
        <translation>DISPOSITIVOS DEL MISMO NIVEL</translation>
    </message>
    <message>
        <source>View All Devices</source>
        <translation>Ver todos los dispositivos</translation>
    </message>
    <message>
        <source>SUPPORT</source>
        <translation>SOPORTE</translation>
    </message>
    <message>
        <source>Feedback</source>
        <translation>Comentarios</translation>
    </message>
    <message>
        <source>LEGAL</source>
        <translation>INFORMACIÓN LEGAL</translation>
    </message>
    <message>
        <source>Terms of Service</source>
        <translation>Condiciones del servicio</translation>
    </message>
    <message>
        <source>Privacy Policy</source>
        <translation>Política de privacidad</translation>
    </message>
    <message>
        <source>End User License Agreement</source>
        <translation>Contrato de licencia de usuario final</translation>
    </message>
    <message>
        <source>DEACTIVATION</source>
        <translation>DESACTIVACIÓN</translation>
    </message>
    <message>
        <source>Deactivate </source>
        <translation>Desactivar </translation>
    </message>
    <message>
        <source>ABOUT</source>
        <translation>ACERCA DE</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Versión</translation>
    </message>
    <message>
        <source>Sign Out</source>
        <translation>Cerrar sesión</translation>
    </message>
    <message>
        <source>User</source>
        <translation>Usuario</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Conectado</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>Conectando...</translation>
    </message>
    <message>
        <source>FULL</source>
        <translation>COMPLETO</translation>
    </message>
    <message>
        <source>SPLIT</source>
        <translation>DIVIDIDO</translation>
    </message>
    <message>
        <source>Sign In</source>
        <translation>Iniciar sesión</translation>
    </message>
    <message>
        <source>Enter Password : </source>
        <translation>Introduzca la contraseña: </translation>
    </message>
    <message>
        <source>You are about to deactivate. To continue deactivation please click &apos;Yes&apos;</source>
        <translation>Está a punto de desactivar el dispositivo. Para continuar, haga clic en &apos;Sí&apos;</translation>
    </message>
    <message>
        <source>Deactivation failed, please try again or contact admin</source>
        <translation>Error en la desactivación; inténtelo de nuevo o póngase en contacto con el administrador</translation>
    </message>
    <message>
        <source>Password Required</source>
        <translation>Se requiere contraseña</translation>
    </message>
    <message>
        <source>Wrong Password</source>
        <translation>Contraseña incorrecta</translation>
    </message>
    <message>
        <source>Deactivation Not Allowed</source>
        <translation>Desactivación no permitida</translation>
    </message>
    <message>
        <source>You are about to sign out. Click &apos;Yes&apos; to continue.</source>
        <translation>Está a punto de cerrar la sesión. Haga clic en &apos;Sí&apos; para continuar.</translation>
    </message>
    <message>
        <source>SignOut Failed</source>
        <translation>Error al cerrar la sesión</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Sí</translation>
    </message>
    <message>
        <source>No</source>
        <translation>No</translation>
    </message>
</context>
<context>
    <name>kaltointf</name>
    <message>
        <source>The service listening at the application service&apos;s address is not the system&apos;s own service. Nothing was sent to it.</source>
        <translation>El servicio que escucha en la dirección del servicio de la aplicación no es el servicio del sistema. No se le ha enviado nada.</translation>
    </message>
</context>
</TS>
