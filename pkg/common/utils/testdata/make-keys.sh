#!/usr/bin/env bash
# Regenerates the TLS test material of this folder. Test material only: never ship it.
#   ca.pem                   the trusted test CA
#   server.pem / server.key  localhost and 127.0.0.1, signed by ca; its key is the pinned one
#   server.pin               hex SHA-256 of server.key's SubjectPublicKeyInfo
#   ca.pin                   the same for ca.pem (a pinned root does not satisfy the pin check)
#   other.pem / other.key    localhost and 127.0.0.1, signed by ca, with a key that is not pinned
#   rogue-ca.pem             a CA that nobody trusts
#   rogue.pem                server.key's key (pinned) certified by rogue-ca
#   client.pem / client.key  a client certificate signed by ca
set -euo pipefail
cd "$(dirname "$0")"
days=36500
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
ca_ext=(-addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days $days \
  -subj "/O=Utils Test/CN=Utils Test CA" "${ca_ext[@]}"
openssl req -x509 "${ec[@]}" -keyout rogue-ca.key -out rogue-ca.pem -days $days \
  -subj "/O=Utils Test/CN=Utils Rogue CA" "${ca_ext[@]}"
cat > server.ext <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
EXT
cat > client.ext <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth
EXT
sign() {  # name key ca ext
  openssl req -new -key "$2" -out "$1.csr" -subj "/O=Utils Test/CN=$1"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -out "$1.pem" \
    -days $days -extfile "$4"
  rm -f "$1.csr"
}
for name in server other client; do
  openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out "$name.key"
done
sign server server.key ca server.ext
sign other other.key ca server.ext
sign rogue server.key rogue-ca server.ext
sign client client.key ca client.ext
openssl pkey -in server.key -pubout -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1 > server.pin
openssl x509 -in ca.pem -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r | cut -d" " -f1 > ca.pin
rm -f server.ext client.ext ./*.srl ca.key rogue-ca.key
chmod 600 ./*.key
