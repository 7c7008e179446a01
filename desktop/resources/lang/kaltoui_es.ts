<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es_ES">
<context>
    <name>kaltoui::Activate</name>
    <message>
        <source>Form</source>
        <translation type="unfinished"></translation>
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
        <translation type="unfinished">No se puede conectar con el servicio de la aplicación</translation>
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
    <name>kaltoui::ActivationPending</name>
    <message>
        <source>Form</source>
        <translation type="unfinished"></translation>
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
        <translation type="unfinished">Configuración</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation type="unfinished">No se puede conectar con el servicio de la aplicación</translation>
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
    <name>kaltoui::MainWindow</name>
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
        <source>Version %1</source>
        <translation>Versión %1</translation>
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
        <translation>El acceso a Internet está bloqueado.</translation>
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
        <translation>Acceso a Internet habilitado</translation>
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
    <name>kaltoui::ServiceCode</name>
    <message>
        <source>Form</source>
        <translation type="unfinished"></translation>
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
    <name>kaltoui::kaltointf</name>
    <message>
        <source>The service listening at the application service&apos;s address is not the system&apos;s own service. Nothing was sent to it.</source>
        <translation>El servicio que escucha en la dirección del servicio de la aplicación no es el servicio del sistema. No se le ha enviado nada.</translation>
    </message>
</context>
</TS>
