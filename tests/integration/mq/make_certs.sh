#!/bin/sh
# make_certs.sh DIR: a test CA, a server certificate for 127.0.0.1/localhost, a client
# certificate laid out as the consumer looks for it (DIR/client/certs/...), and an unrelated CA.
set -eu
d=$1
mkdir -p "$d/client/certs/rootCAs"
cd "$d"
ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
openssl req -x509 $ec -days 2 -subj /CN=mq-test-ca -keyout ca.key -out ca.pem 2>/dev/null
openssl req -x509 $ec -days 2 -subj /CN=mq-other-ca -keyout other-ca.key -out other-ca.pem 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >server.ext
openssl req $ec -subj /CN=127.0.0.1 -keyout server.key -out server.csr 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null
openssl req $ec -subj /CN=mq-client -keyout client/certs/serverkey.pem -out client.csr 2>/dev/null
openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -out client/certs/servercert.pem 2>/dev/null
cp ca.pem client/certs/rootCAs/SSCert.pem
