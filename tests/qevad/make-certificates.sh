#!/usr/bin/env bash
# Certificates for secure Modbus (and HTTPS), made with openssl: the same commands as the steps
# in docs/security.md, with the variations the tests need. Files go to the current directory.
#
#   make-certificates.sh ca [NAME]                   NAME.key, NAME.crt: a CA (default "ca")
#   make-certificates.sh server NAME [CA]            NAME.key, NAME.crt: a server certificate
#                                                    for 127.0.0.1, ::1 and localhost
#   make-certificates.sh client NAME [ROLE] [OPTION...]
#                                                    NAME.key, NAME.crt: a client certificate
#                                                    with ROLE ("-": no role extension)
#     --ca CA            issued by CA.crt/CA.key (default ca)
#     --no-eku           without the clientAuth extended key usage
#     --dates FROM TO    valid from FROM to TO (YYYYMMDDHHMMSSZ), not from today for a year
#     --role-der HEX     the role extension's value as raw DER bytes (malformed roles)
set -euo pipefail

key() {  # NAME: an EC P-256 key, readable by its owner only
  (umask 077 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key")
}

ca() {
  local name=${1:-ca}
  key "$name"
  openssl req -x509 -new -key "$name.key" -sha256 -days 3650 -subj "/CN=$name" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$name.crt"
}

server() {
  local name=$1 issuer=${2:-ca}
  key "$name"
  openssl req -new -key "$name.key" -subj "/CN=$name" -out "$name.csr"
  openssl x509 -req -in "$name.csr" -CA "$issuer.crt" -CAkey "$issuer.key" -CAcreateserial \
    -sha256 -days 825 -extfile <(printf '%s\n' "basicConstraints=CA:FALSE" \
      "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" \
      "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost") \
    -out "$name.crt"
  rm "$name.csr"
}

client() {
  local name=$1 role=${2:--} issuer=ca eku=clientAuth from="" to="" role_der=""
  shift $(($# > 1 ? 2 : 1))
  while (($#)); do
    case $1 in
      --ca) issuer=$2; shift 2 ;;
      --no-eku) eku=""; shift ;;
      --dates) from=$2 to=$3; shift 3 ;;
      --role-der) role_der=$2; shift 2 ;;
      *) echo "make-certificates.sh: unknown option $1" >&2; exit 2 ;;
    esac
  done
  local extensions=("basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature")
  [[ -n $eku ]] && extensions+=("extendedKeyUsage=$eku")
  [[ $role != - ]] && extensions+=("1.3.6.1.4.1.50316.802.1=ASN1:UTF8String:$role")
  [[ -n $role_der ]] && extensions+=("1.3.6.1.4.1.50316.802.1=DER:$role_der")
  key "$name"
  openssl req -new -key "$name.key" -subj "/CN=$name" -out "$name.csr"
  if [[ -z $from ]]; then
    openssl x509 -req -in "$name.csr" -CA "$issuer.crt" -CAkey "$issuer.key" -CAcreateserial \
      -sha256 -days 365 -extfile <(printf '%s\n' "${extensions[@]}") -out "$name.crt"
  else
    # openssl x509 cannot set a start date; openssl ca can, with a throw-away database.
    local db
    db=$(mktemp -d)
    touch "$db/index"
    echo 01 >"$db/serial"
    printf '%s\n' "[ca]" "default_ca = local" "[local]" "database = $db/index" \
      "new_certs_dir = $db" "serial = $db/serial" "default_md = sha256" "policy = any" \
      "unique_subject = no" "[any]" "commonName = supplied" >"$db/ca.cnf"
    printf '%s\n' "${extensions[@]}" >"$db/extensions"
    openssl ca -batch -notext -config "$db/ca.cnf" -cert "$issuer.crt" -keyfile "$issuer.key" \
      -startdate "$from" -enddate "$to" -extfile "$db/extensions" -in "$name.csr" \
      -out "$name.crt" 2>"$db/log" || { cat "$db/log" >&2; rm -rf "$db"; exit 1; }
    rm -rf "$db"
  fi
  rm "$name.csr"
}

command=${1:?usage: make-certificates.sh ca|server|client NAME ...}
shift
case $command in
  ca | server | client) "$command" "$@" ;;
  *) echo "make-certificates.sh: unknown command $command" >&2; exit 2 ;;
esac
