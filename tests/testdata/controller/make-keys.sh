#!/usr/bin/env bash
# Regenerates the test controller's keys. They are test material only: never ship them.
#   ca.pem / ca.key          the CA that signs the controller's server certificate
#                            (name it in SSL_CERT_FILE to trust the test controller)
#   server.pem / server.key  the controller's server certificate: localhost, 127.0.0.1 and the
#                            test domain prefixes below .localhost
#   devca.pem / devca.key    the device CA that signs agents' certificate requests; the
#                            mutual-TLS listener accepts only clients it signed
#   server.pin               base64 SHA-256 of the server key's SubjectPublicKeyInfo
set -euo pipefail
cd "$(dirname "$0")"
days=36500
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days $days \
  -subj "/O=VelmoQiro Test/CN=VelmoQiro Test Controller CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
  -subj "/O=VelmoQiro Test/CN=localhost"
cat > server.ext <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,DNS:zeltqa.localhost,DNS:orvnta.localhost,DNS:svcone.localhost,DNS:svctwo.localhost,DNS:mtls.localhost,IP:127.0.0.1,IP:::1
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
  -days $days -extfile server.ext
openssl req -x509 -newkey rsa:2048 -nodes -keyout devca.key -out devca.pem -days $days \
  -subj "/O=VelmoQiro Test/CN=VelmoQiro Test Device CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
openssl pkey -in server.key -pubout -outform DER | openssl dgst -sha256 -binary | base64 > server.pin
rm -f server.csr server.ext ca.srl
chmod 600 ./*.key
