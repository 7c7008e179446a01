<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt_BR">
<context>
    <name>kaltoui::MainWindow</name>
    <message>
        <source>MainWindow</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>You&apos;re Not Connected</source>
        <translation>Você não está conectado</translation>
    </message>
    <message>
        <source>Secure Access</source>
        <translation>Acesso seguro</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Configurações</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>Não foi possível conectar ao serviço do aplicativo</translation>
    </message>
</context>
<context>
    <name>kaltoui::kaltointf</name>
    <message>
        <source>The service listening at the application service&apos;s address is not the system&apos;s own service. Nothing was sent to it.</source>
        <translation>O serviço que escuta no endereço do serviço do aplicativo não é o serviço do sistema. Nada foi enviado a ele.</translation>
    </message>
</context>
</TS>
