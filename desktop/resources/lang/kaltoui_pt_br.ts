<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt_BR">
<context>
    <name>Activate</name>
    <message>
        <source>Form</source>
        <translation>Formulário</translation>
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
        <translation>Não é possível conectar ao serviço do aplicativo</translation>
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
    <name>ActivationPending</name>
    <message>
        <source>Form</source>
        <translation>Formulário</translation>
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
        <translation>Configurações</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>Não é possível conectar ao serviço do aplicativo</translation>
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
    <name>AuthEmail</name>
    <message>
        <source>Form</source>
        <translation>Formulário</translation>
    </message>
    <message>
        <source>Authorization Required</source>
        <translation>Autorização necessária</translation>
    </message>
    <message>
        <source>Email Address</source>
        <translation>Endereço de e-mail</translation>
    </message>
    <message>
        <source>Next</source>
        <translation>Avançar</translation>
    </message>
    <message>
        <source>Skip</source>
        <translation>Pular</translation>
    </message>
    <message>
        <source>company</source>
        <translation>empresa</translation>
    </message>
    <message>
        <source>Sign in using your </source>
        <translation>Entre usando seu endereço de e-mail da </translation>
    </message>
    <message>
        <source> email address to access the enterprise network from this endpoint.</source>
        <translation> para acessar a rede corporativa a partir deste dispositivo.</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>Não é possível conectar ao serviço do aplicativo</translation>
    </message>
    <message>
        <source>Invalid Email</source>
        <translation>E-mail inválido</translation>
    </message>
    <message>
        <source>Invalid Email, Please contact your Administrator.</source>
        <translation>E-mail inválido. Entre em contato com o administrador.</translation>
    </message>
    <message>
        <source>OTP resend blocked retry after sometime...</source>
        <translation>Reenvio de OTP bloqueado; tente novamente mais tarde...</translation>
    </message>
    <message>
        <source>OTP attempts blocked retry after sometime...</source>
        <translation>Tentativas de OTP bloqueadas; tente novamente mais tarde...</translation>
    </message>
    <message>
        <source>User Registration Failure</source>
        <translation>Falha no registro do usuário</translation>
    </message>
    <message>
        <source>OTP attempts blocked for : </source>
        <translation>Tentativas de OTP bloqueadas por: </translation>
    </message>
    <message>
        <source>Sign in using your COMPANY NAME email address to access the enterprise network from this endpoint</source>
        <translation>Entre com o endereço de e-mail da sua EMPRESA para acessar a rede corporativa a partir deste dispositivo</translation>
    </message>
</context>
<context>
    <name>Feedback</name>
    <message>
        <source>Form</source>
        <translation>Formulário</translation>
    </message>
    <message>
        <source>Feedback</source>
        <translation>Feedback</translation>
    </message>
    <message>
        <source>SUBJECT</source>
        <translation>ASSUNTO</translation>
    </message>
    <message>
        <source>MESSAGE</source>
        <translation>MENSAGEM</translation>
    </message>
    <message>
        <source>Type your message here</source>
        <translation>Digite sua mensagem aqui</translation>
    </message>
    <message>
        <source>Submit</source>
        <translation>Enviar</translation>
    </message>
    <message>
        <source>Unable to connect with application service</source>
        <translation>Não é possível conectar ao serviço do aplicativo</translation>
    </message>
    <message>
        <source>The feedback is too long to send. Please shorten the message.</source>
        <translation>O feedback é longo demais para ser enviado. Encurte a mensagem.</translation>
    </message>
    <message>
        <source>Failed to submit your feedback</source>
        <translation>Falha ao enviar seu feedback</translation>
    </message>
    <message>
        <source>Agent not Activated</source>
        <translation>Agente não ativado</translation>
    </message>
    <message>
        <source>Successfully submitted your feedback</source>
        <translation>Seu feedback foi enviado com sucesso</translation>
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
        <translation> Abra </translation>
    </message>
    <message>
        <source> to see the compliance details.</source>
        <translation> para ver os detalhes de conformidade.</translation>
    </message>
    <message>
        <source> Check the notification page to see the compliance details</source>
        <translation> Consulte a página de notificações para ver os detalhes de conformidade</translation>
    </message>
    <message>
        <source>Internet Access is blocked.</source>
        <translation>O acesso à Internet está bloqueado.</translation>
    </message>
    <message>
        <source>Access to the network address </source>
        <translation>O acesso ao endereço de rede </translation>
    </message>
    <message>
        <source> has been blocked.</source>
        <translation> foi bloqueado.</translation>
    </message>
    <message>
        <source>Internet Access will be blocked at </source>
        <translation>O acesso à Internet será bloqueado às </translation>
    </message>
    <message>
        <source>.</source>
        <translation>.</translation>
    </message>
    <message>
        <source>Access to network address </source>
        <translation>O acesso ao endereço de rede </translation>
    </message>
    <message>
        <source> will be blocked at </source>
        <translation> será bloqueado às </translation>
    </message>
    <message>
        <source>Internet Access enabled</source>
        <translation>Acesso à Internet habilitado</translation>
    </message>
</context>
<context>
    <name>Notification</name>
    <message>
        <source>Form</source>
        <translation>Formulário</translation>
    </message>
    <message>
        <source>Notifications</source>
        <translation>Notificações</translation>
    </message>
</context>
<context>
    <name>OtpScreen</name>
    <message>
        <source>Form</source>
        <translation>Formulário</translation>
    </message>
    <message>
        <source>User Verification</source>
        <translation>Verificação do usuário</translation>
    </message>
    <message>
        <source>Check your email for the One-time Password (OTP) and enter it below</source>
        <translation>Verifique seu e-mail para obter a senha de uso único (OTP) e digite-a abaixo</translation>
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
        <translation>Não é possível conectar ao serviço do aplicativo</translation>
    </message>
    <message>
        <source>Mail ID not found pleae go back to activation screen and try again</source>
        <translation>Endereço de e-mail não encontrado; volte à tela de ativação e tente novamente</translation>
    </message>
    <message>
        <source>Mail ID not found pleae go back to email screen and try again</source>
        <translation>Endereço de e-mail não encontrado; volte à tela de e-mail e tente novamente</translation>
    </message>
    <message>
        <source>Invalid Email</source>
        <translation>E-mail inválido</translation>
    </message>
    <message>
        <source>Invalid OTP</source>
        <translation>OTP inválida</translation>
    </message>
    <message>
        <source>OTP Resend Blocked</source>
        <translation>Reenvio de OTP bloqueado</translation>
    </message>
    <message>
        <source>OTP Attempts blocked</source>
        <translation>Tentativas de OTP bloqueadas</translation>
    </message>
    <message>
        <source>User Association Failure</source>
        <translation>Falha na associação do usuário</translation>
    </message>
    <message>
        <source>You OTP is valid for </source>
        <translation>Sua OTP é válida por </translation>
    </message>
    <message>
        <source>OTP attempts blocked for : </source>
        <translation>Tentativas de OTP bloqueadas por: </translation>
    </message>
</context>
<context>
    <name>PagSelection</name>
    <message>
        <source>Form</source>
        <translation>Formulário</translation>
    </message>
    <message>
        <source>Preference</source>
        <translation>Preferência</translation>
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
        <translation>Nenhum gateway disponível</translation>
    </message>
</context>
<context>
    <name>PeerDevices</name>
    <message>
        <source>Form</source>
        <translation>Formulário</translation>
    </message>
    <message>
        <source>Peer Devices</source>
        <translation>Dispositivos pares</translation>
    </message>
</context>
<context>
    <name>QRCodeScreen</name>
    <message>
        <source>Form</source>
        <translation>Formulário</translation>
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
    <name>ServiceCode</name>
    <message>
        <source>Form</source>
        <translation>Formulário</translation>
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
    <name>Settings</name>
    <message>
        <source>Form</source>
        <translation>Formulário</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Configurações</translation>
    </message>
    <message>
        <source>SESSION DETAILS</source>
        <translation>DETALHES DA SESSÃO</translation>
    </message>
    <message>
        <source>Access Gateway</source>
        <translation>Gateway de acesso</translation>
    </message>
    <message>
        <source>WAN</source>
        <translation>WAN</translation>
    </message>
    <message>
        <source>External IP</source>
        <translation>IP externo</translation>
    </message>
    <message>
        <source>Access Gateway IP</source>
        <translation>IP do gateway de acesso</translation>
    </message>
    <message>
        <source>Assigned IP</source>
        <translation>IP atribuído</translation>
    </message>
    <message>
        <source>Up Time</source>
        <translation>Tempo ativo</translation>
    </message>
    <message>
        <source>EDR Connection</source>
        <translation>Conexão EDR</translation>
    </message>
    <message>
        <source>ACCOUNT DETAILS</source>
        <translation>DETALHES DA CONTA</translation>
    </message>
    <message>
        <source>Device Name</source>
        <translation>Nome do dispositivo</translation>
    </message>
    <message>
        <source>Email</source>
        <translation>E-mail</translation>
    </message>
    <message>
        <source>TEST CONNECTIVITY</source>
        <translation>TESTAR CONECTIVIDADE</translation>
    </message>
    <message>
        <source>Try Me</source>
        <translation>Testar</translation>
    </message>
    <message>
        <source>COMPLIANCE DETAILS</source>
        <translation>DETALHES DE CONFORMIDADE</translation>
    </message>
    <message>
        <source>Notification</source>
        <translation>Notificação</translation>
    </message>
    <message>
        <source>PEER DEVICES</source>
        <translation>DISPOSITIVOS PARES</translation>
    </message>
    <message>
        <source>View All Devices</source>
        <translation>Ver todos os dispositivos</translation>
    </message>
    <message>
        <source>SUPPORT</source>
        <translation>SUPORTE</translation>
    </message>
    <message>
        <source>Feedback</source>
        <translation>Feedback</translation>
    </message>
    <message>
        <source>LEGAL</source>
        <translation>INFORMAÇÕES LEGAIS</translation>
    </message>
    <message>
        <source>Terms of Service</source>
        <translation>Termos de serviço</translation>
    </message>
    <message>
        <source>Privacy Policy</source>
        <translation>Política de privacidade</translation>
    </message>
    <message>
        <source>End User License Agreement</source>
        <translation>Contrato de licença de usuário final</translation>
    </message>
    <message>
        <source>DEACTIVATION</source>
        <translation>DESATIVAÇÃO</translation>
    </message>
    <message>
        <source>Deactivate </source>
        <translation>Desativar </translation>
    </message>
    <message>
        <source>ABOUT</source>
        <translation>SOBRE</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Versão</translation>
    </message>
    <message>
        <source>Sign Out</source>
        <translation>Sair</translation>
    </message>
    <message>
        <source>User</source>
        <translation>Usuário</translation>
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
        <translation>Entrar</translation>
    </message>
    <message>
        <source>Enter Password : </source>
        <translation>Digite a senha: </translation>
    </message>
    <message>
        <source>You are about to deactivate. To continue deactivation please click &apos;Yes&apos;</source>
        <translation>Você está prestes a desativar o dispositivo. Para continuar, clique em &apos;Sim&apos;</translation>
    </message>
    <message>
        <source>Deactivation failed, please try again or contact admin</source>
        <translation>Falha na desativação; tente novamente ou contate o administrador</translation>
    </message>
    <message>
        <source>Password Required</source>
        <translation>Senha necessária</translation>
    </message>
    <message>
        <source>Wrong Password</source>
        <translation>Senha incorreta</translation>
    </message>
    <message>
        <source>Deactivation Not Allowed</source>
        <translation>Desativação não permitida</translation>
    </message>
    <message>
        <source>You are about to sign out. Click &apos;Yes&apos; to continue.</source>
        <translation>Você está prestes a sair. Clique em &apos;Sim&apos; para continuar.</translation>
    </message>
    <message>
        <source>SignOut Failed</source>
        <translation>Falha ao sair</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Sim</translation>
    </message>
    <message>
        <source>No</source>
        <translation>Não</translation>
    </message>
</context>
<context>
    <name>kaltointf</name>
    <message>
        <source>The service listening at the application service&apos;s address is not the system&apos;s own service. Nothing was sent to it.</source>
        <translation>O serviço que escuta no endereço do serviço do aplicativo não é o serviço do sistema. Nada foi enviado a ele.</translation>
    </message>
</context>
</TS>
