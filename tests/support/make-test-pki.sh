#!/usr/bin/env bash
# Makes the throwaway TLS material the tests use, under the build folder (never committed):
#   ca.pem                       the test CA that test builds trust
#   server.pem / server.key      a certificate for 127.0.0.1 and localhost signed by that CA
#   other-ca.pem                 an unrelated CA
#   other-server.pem / .key      a certificate for 127.0.0.1 signed by the unrelated CA
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
[ -f server.pem ] && [ -f other-server.pem ] && exit 0

make_ca() {  # name subject
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
    -subj "/CN=$2" -keyout "$1.key" -out "$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
make_server() {  # name ca
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=127.0.0.1" \
    -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 3650 -sha256 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
make_ca ca "Quorvanta Test CA"
make_server server ca
make_ca other-ca "Unrelated Test CA"
make_server other-server other-ca
