#!/bin/sh
# Makes the test PKI of the HTTPS test server into OUTDIR:
#   ca.pem                   the test CA that clients are told to trust
#   server.pem/.key          127.0.0.1 and localhost, signed by the test CA
#   wrong-host.pem/.key      only wrong-host.invalid, signed by the test CA
#   untrusted-ca.pem         a second CA that nobody trusts
#   untrusted.pem/.key       127.0.0.1 and localhost, signed by the untrusted CA
# Test keys only: they exist in the build tree and nowhere else.
set -eu
out=$1
mkdir -p "$out"
cd "$out"

make_ca() {
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc \
        -keyout "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$2" \
        -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

make_leaf() {
    name=$1 ca=$2 san=$3
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc \
        -keyout "$name.key" -out "$name.csr" -subj "/CN=q880 test server" 2>/dev/null
    printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' \
        "$san" > "$name.ext"
    openssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" \
        -set_serial "0x$(openssl rand -hex 8)" -days 3650 -extfile "$name.ext" \
        -out "$name.pem" 2>/dev/null
    rm -f "$name.csr" "$name.ext"
}

make_ca ca "Q880 test CA"
make_ca untrusted-ca "Q880 untrusted CA"
make_leaf server ca "IP:127.0.0.1,DNS:localhost"
make_leaf wrong-host ca "DNS:wrong-host.invalid"
make_leaf untrusted untrusted-ca "IP:127.0.0.1,DNS:localhost"
