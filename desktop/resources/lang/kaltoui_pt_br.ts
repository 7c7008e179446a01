<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt_BR">
<context>
    <name>kaltoui::Activate</name>
    <message>
        <source>Form</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Contact your administrator for the Activation Code</source>
        <translation>Solicite o código de ativação ao seu administrador</translation>
    </message>
    <message>
        <source>CODE</source>
        <translation>CÓDIGO</translation>
    </message>
    <message>
        <source>DEVICE NAME (Optional)</source>
        <translation>NOME DO DISPOSITIVO (opcional)</translation>
    </message>
    <message>
        <source>I have read and agree to terms of</source>
        <translation>Li e concordo com os termos do</translation>
    </message>
    <message>
        <source>End User License Agreement</source>
        <translation>Contrato de licença do usuário final</translation>
    </message>
    <message>
        <source>Request to Activate</source>
        <translation>Solicitar ativação</translation>
    </message>
    <message>
        <source>Contact Support</source>
        <translation>Contatar o suporte</translation>
    </message>
    <message>
        <source>Email</source>
        <translation>E-mail</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation type="unfinished">Não foi possível conectar ao serviço do aplicativo</translation>
    </message>
    <message>
        <source>Invalid Activation Code</source>
        <translation>Código de ativação inválido</translation>
    </message>
    <message>
        <source>Invalid Name</source>
        <translation>Nome inválido</translation>
    </message>
    <message>
        <source>Activation Failure due to Connectivity Issues</source>
        <translation>Falha na ativação devido a problemas de conexão</translation>
    </message>
    <message>
        <source>Agent Not Activated</source>
        <translation>Agente não ativado</translation>
    </message>
    <message>
        <source>Duplicate Device Name</source>
        <translation>Nome de dispositivo duplicado</translation>
    </message>
    <message>
        <source>Device Activation Is Not Allowed, Please Contact Your Administrator</source>
        <translation>A ativação do dispositivo não é permitida. Entre em contato com o administrador</translation>
    </message>
    <message>
        <source>Activation Code Expired</source>
        <translation>O código de ativação expirou</translation>
    </message>
    <message>
        <source>Maximum Number Of Devices Reached For Your Account</source>
        <translation>O número máximo de dispositivos da sua conta foi atingido</translation>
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
        <translation>A ativação está pendente...</translation>
    </message>
    <message>
        <source>Your Administrator has been notified.</source>
        <translation>Seu administrador foi notificado.</translation>
    </message>
    <message>
        <source>Resend Verification Email</source>
        <translation>Reenviar e-mail de verificação</translation>
    </message>
    <message>
        <source>Check Activation Status</source>
        <translation>Verificar status da ativação</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation type="unfinished">Configurações</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation type="unfinished">Não foi possível conectar ao serviço do aplicativo</translation>
    </message>
    <message>
        <source>Admin approval pending</source>
        <translation>Aprovação do administrador pendente</translation>
    </message>
    <message>
        <source>Verification Request Failed</source>
        <translation>Falha na solicitação de verificação</translation>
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
    <message>
        <source>Version %1</source>
        <translation>Versão %1</translation>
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
        <translation>Obtendo informações</translation>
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
        <translation>Autenticação do usuário em andamento</translation>
    </message>
    <message>
        <source>User authentication failed</source>
        <translation>Falha na autenticação do usuário</translation>
    </message>
    <message>
        <source>User authentication successful</source>
        <translation>Usuário autenticado com sucesso</translation>
    </message>
    <message>
        <source>You&apos;re connected!</source>
        <translation>Você está conectado!</translation>
    </message>
    <message>
        <source>You&apos;re already in the network</source>
        <translation>Você já está na rede</translation>
    </message>
    <message>
        <source>You&apos;re not connected</source>
        <translation>Você não está conectado</translation>
    </message>
    <message>
        <source>Discovery In Progress</source>
        <translation>Descoberta em andamento</translation>
    </message>
    <message>
        <source>Fetching Preferred Access Gateway Information</source>
        <translation>Obtendo informações do gateway de acesso preferido</translation>
    </message>
    <message>
        <source>Checking Preferred Access Gateway Reachability</source>
        <translation>Verificando a acessibilidade do gateway de acesso preferido</translation>
    </message>
    <message>
        <source>Fetching Profile</source>
        <translation>Obtendo o perfil</translation>
    </message>
    <message>
        <source>You&apos;re Already in the Network</source>
        <translation>Você já está na rede</translation>
    </message>
    <message>
        <source>Creating Session</source>
        <translation>Criando a sessão</translation>
    </message>
    <message>
        <source>Session Timeout</source>
        <translation>Tempo da sessão esgotado</translation>
    </message>
    <message>
        <source>You&apos;re Connected!</source>
        <translation>Você está conectado!</translation>
    </message>
    <message>
        <source>Your Device Has Been Isolated</source>
        <translation>Seu dispositivo foi isolado</translation>
    </message>
    <message>
        <source>You&apos;re Subscribed</source>
        <translation>Você está inscrito</translation>
    </message>
    <message>
        <source>Preferred Access Gateway listing failure</source>
        <translation>Falha ao listar os gateways de acesso preferidos</translation>
    </message>
    <message>
        <source>Not Subscribed for Secure Connection</source>
        <translation>Sem assinatura da conexão segura</translation>
    </message>
    <message>
        <source>Setting Preferred Access Gateway Failed</source>
        <translation>Falha ao definir o gateway de acesso preferido</translation>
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
        <translation>O acesso à Internet está bloqueado.</translation>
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
        <translation>Acesso à Internet habilitado</translation>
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
        <translation>Se ocorrer um erro com o código QR acima, selecione o botão &apos;Gerar novo QR&apos; abaixo e repita o processo. Se o problema continuar, entre em contato com o seu provedor.</translation>
    </message>
    <message>
        <source>Regenerate QR</source>
        <translation>Gerar novo QR</translation>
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
        <translation>Digite abaixo o ID de serviço da conta</translation>
    </message>
    <message>
        <source>Service ID</source>
        <translation>ID do serviço</translation>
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
        <translation>O serviço que escuta no endereço do serviço do aplicativo não é o serviço do sistema. Nada foi enviado a ele.</translation>
    </message>
</context>
</TS>
