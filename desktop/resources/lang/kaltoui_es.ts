<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es_ES">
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
</context>
<context>
    <name>kaltoui::kaltointf</name>
    <message>
        <source>The service listening at the application service&apos;s address is not the system&apos;s own service. Nothing was sent to it.</source>
        <translation>El servicio que escucha en la dirección del servicio de la aplicación no es el servicio del sistema. No se le ha enviado nada.</translation>
    </message>
</context>
</TS>
