"""Makes a small certificate hierarchy at test time: a root, an intermediate,
code-signing leaves with RSA and EC keys and the leaves that break one rule
each (weak digests and keys among them), intermediates with and without
extended key usages that allow code signing, plus a second root with a leaf
of its own. Certificates and keys come from python3-cryptography; the
RSA-PSS-keyed leaf and the leaves signed with SHA-1 and MD5 (which
cryptography no longer signs with) from the openssl tool.

    python3 make_test_pki.py DIR    # signs DIR/data.bin, writes DIR/pki.json

The tests run it as a separate, unsanitized process: the library keeps
allocations until exit that a leak check would count against the module."""
import json
import subprocess
import sys
from datetime import datetime, timedelta, timezone

from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
NOW = datetime.now(timezone.utc).replace(microsecond=0)
# Fixed bounds show the printed form; 2051 is stored as a GeneralizedTime.
VALID_FROM = datetime(2024, 3, 5, 6, 7, 8, tzinfo=timezone.utc)
VALID_UNTIL = datetime(2051, 11, 2, 23, 59, 1, tzinfo=timezone.utc)
CODE_SIGNING = "code_signing"


def name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "orvatensors tests"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def key_usage(digital_signature=False, key_encipherment=False, cert_sign=False):
    return x509.KeyUsage(digital_signature=digital_signature, content_commitment=False,
                         key_encipherment=key_encipherment, data_encipherment=False, key_agreement=False,
                         key_cert_sign=cert_sign, crl_sign=cert_sign, encipher_only=False, decipher_only=False)


def make_certificate(subject, public_key, issuer, issuer_key, *, ca=False, usage=CODE_SIGNING, extended=None,
                     not_before=VALID_FROM, not_after=VALID_UNTIL):
    """usage: CODE_SIGNING (digitalSignature), None (no extension) or a KeyUsage;
    extended: the extended key usages, by default codeSigning for a leaf and
    none (no extension) for a CA."""
    builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(public_key)
               .serial_number(x509.random_serial_number()).not_valid_before(not_before).not_valid_after(not_after)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
               .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                              critical=False))
    if ca:
        builder = builder.add_extension(key_usage(cert_sign=True), critical=True)
    else:
        if usage is CODE_SIGNING:
            usage = key_usage(digital_signature=True)
        if usage is not None:
            builder = builder.add_extension(usage, critical=True)
    if extended is None:
        extended = () if ca else (ExtendedKeyUsageOID.CODE_SIGNING,)
    if extended:
        builder = builder.add_extension(x509.ExtendedKeyUsage(list(extended)), critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


def private_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True, timeout=120)


def pem(*certificates):
    return "".join(c.public_bytes(serialization.Encoding.PEM).decode() for c in certificates)


def asn1_time_text(moment):
    """How OpenSSL's ASN1_TIME_print writes a time."""
    return f"{MONTHS[moment.month - 1]} {moment.day:2d} {moment:%H:%M:%S} {moment.year} GMT"


class Pki:
    """PEM text of every certificate by name (self.pem), their objects
    (self.cert), and signatures over data by scheme (self.signature)."""

    def __init__(self, workdir, data):
        rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        ec_key = ec.generate_private_key(ec.SECP256R1())
        root_key = ec.generate_private_key(ec.SECP256R1())
        other_root_key = ec.generate_private_key(ec.SECP256R1())
        inter_key = ec.generate_private_key(ec.SECP384R1())
        root = make_certificate(name("Test Root"), root_key.public_key(), name("Test Root"), root_key, ca=True)
        other_root = make_certificate(name("Other Root"), other_root_key.public_key(), name("Other Root"),
                                      other_root_key, ca=True)
        inter = make_certificate(name("Test Intermediate"), inter_key.public_key(), root.subject, root_key,
                                 ca=True)
        weak_rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        weak_dsa_key = dsa.generate_private_key(key_size=1024)
        rsa_inter_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        eku_inter_key = ec.generate_private_key(ec.SECP256R1())

        def intermediate(common_name, key=eku_inter_key, **options):
            return make_certificate(name(common_name), key.public_key(), root.subject, root_key, ca=True, **options)

        rsa_inter = intermediate("Test RSA Intermediate", rsa_inter_key)
        tls_inter = intermediate("TLS server CA", extended=(ExtendedKeyUsageOID.SERVER_AUTH,))
        code_inter = intermediate("TLS and code signing CA",
                                  extended=(ExtendedKeyUsageOID.SERVER_AUTH, ExtendedKeyUsageOID.CODE_SIGNING))
        any_inter = intermediate("Any purpose CA", extended=(ExtendedKeyUsageOID.ANY_EXTENDED_KEY_USAGE,))

        def leaf(common_name, key=rsa_key, issuer=inter, issuer_key=inter_key, **options):
            return make_certificate(name(common_name), key.public_key(), issuer.subject, issuer_key, **options)

        self.cert = {
            "root": root,
            "other_root": other_root,
            "inter": inter,
            "rsa": leaf("RSA signer"),
            "ec": leaf("EC signer, P-256", ec_key),
            "expired": leaf("Expired signer", not_before=NOW - timedelta(days=30),
                            not_after=NOW - timedelta(days=1)),
            "not_yet_valid": leaf("Future signer", not_before=NOW + timedelta(days=1),
                                  not_after=NOW + timedelta(days=30)),
            "no_eku": leaf("Signer without extendedKeyUsage", extended=()),
            "server_eku": leaf("TLS server", extended=(ExtendedKeyUsageOID.SERVER_AUTH,)),
            "no_digital_signature": leaf("Encipherment only", usage=key_usage(key_encipherment=True)),
            "no_key_usage": leaf("Signer without keyUsage", usage=None),
            "other_leaf": leaf("Signer of another root", issuer=other_root, issuer_key=other_root_key),
            "many_eku": leaf("Code signer and TLS client", extended=(
                ExtendedKeyUsageOID.SERVER_AUTH, ExtendedKeyUsageOID.CODE_SIGNING, ExtendedKeyUsageOID.CLIENT_AUTH)),
            "rsa_inter": rsa_inter,
            "sha256_by_rsa_inter": leaf("SHA-256 signed", issuer=rsa_inter, issuer_key=rsa_inter_key),
            "rsa1024": leaf("RSA 1024 signer", weak_rsa_key),
            "dsa1024": leaf("DSA 1024 signer", weak_dsa_key),
            "tls_inter": tls_inter,
            "code_inter": code_inter,
            "any_inter": any_inter,
            "via_tls_inter": leaf("Signer under a TLS server CA", issuer=tls_inter, issuer_key=eku_inter_key),
            "via_code_inter": leaf("Signer under a TLS and code signing CA", issuer=code_inter,
                                   issuer_key=eku_inter_key),
            "via_any_inter": leaf("Signer under an any purpose CA", issuer=any_inter, issuer_key=eku_inter_key),
        }
        self.pem = {label: pem(c) for label, c in self.cert.items()}
        self.pem[""] = ""
        self.pem["root+root"] = self.pem["root"] * 2
        self.pem["inter+root"] = self.pem["inter"] + self.pem["root"]
        self.pem["rsa+ec"] = self.pem["rsa"] + self.pem["ec"]

        pss = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)
        pss_other_salt = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=64)
        pkcs1 = rsa_key.sign(data, padding.PKCS1v15(), hashes.SHA256())
        self.signature = {
            "pkcs1": pkcs1,
            "pss": rsa_key.sign(data, pss, hashes.SHA256()),
            "pss-salt64": rsa_key.sign(data, pss_other_salt, hashes.SHA256()),
            "ecdsa": ec_key.sign(data, ec.ECDSA(hashes.SHA256())),
            "pkcs1-short": pkcs1[:-1],
            "pkcs1-rsa1024": weak_rsa_key.sign(data, padding.PKCS1v15(), hashes.SHA256()),
            "ecdsa-raw": bytes(64),  # r || s, not DER
            "empty": b"",
        }
        self._add_rsa_pss_leaf(workdir, inter_key, data)
        self._add_weak_digest_leaves(workdir, rsa_key, rsa_inter_key)

    def _add_weak_digest_leaves(self, workdir, leaf_key, issuer_key):
        """Leaves of leaf_key issued by the RSA intermediate with SHA-1 and
        with MD5 signatures."""
        key, csr, issuer_pem, issuer_key_pem = (workdir / name for name in ("weak.key", "weak.csr", "rsa_inter.pem",
                                                                            "rsa_inter.key"))
        extensions = workdir / "leaf.ext"
        key.write_bytes(private_pem(leaf_key))
        issuer_pem.write_text(self.pem["rsa_inter"])
        issuer_key_pem.write_bytes(private_pem(issuer_key))
        extensions.write_text("keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
        for digest, common_name in (("sha1", "SHA-1 signed"), ("md5", "MD5 signed")):
            cert = workdir / f"{digest}.pem"
            openssl("req", "-new", "-key", key, "-subj", f"/O=orvatensors tests/CN={common_name}", "-out", csr)
            openssl("x509", "-req", "-in", csr, "-CA", issuer_pem, "-CAkey", issuer_key_pem, "-days", "30",
                    f"-{digest}", "-extfile", extensions, "-out", cert)
            self.pem[digest] = cert.read_text()
            self.cert[digest] = x509.load_pem_x509_certificate(cert.read_bytes())

    def _add_rsa_pss_leaf(self, workdir, inter_key, data):
        """A leaf whose key is of the RSA-PSS type, made and used by the
        openssl tool; it also signs data with a 32-byte salt."""
        key, csr, cert = workdir / "pss.key", workdir / "pss.csr", workdir / "pss.pem"
        inter_pem, inter_key_pem = workdir / "inter.pem", workdir / "inter.key"
        extensions, data_file, signature = workdir / "leaf.ext", workdir / "signed.bin", workdir / "pss.sig"
        inter_pem.write_text(self.pem["inter"])
        inter_key_pem.write_bytes(private_pem(inter_key))
        extensions.write_text("keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
        data_file.write_bytes(data)
        openssl("genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key)
        openssl("req", "-new", "-key", key, "-subj", "/O=orvatensors tests/CN=RSA-PSS key signer", "-out", csr)
        openssl("x509", "-req", "-in", csr, "-CA", inter_pem, "-CAkey", inter_key_pem, "-days", "30",
                "-extfile", extensions, "-out", cert)
        openssl("dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32",
                "-sign", key, "-out", signature, data_file)
        self.pem["pss_key"] = cert.read_text()
        self.cert["pss_key"] = x509.load_pem_x509_certificate(cert.read_bytes())
        self.signature["pss-key"] = signature.read_bytes()


def write(directory):
    """PEM text by name, signatures over data.bin (hex) by scheme, and each
    certificate's names and validity as the verification prints them."""
    pki = Pki(directory, (directory / "data.bin").read_bytes())
    info = {label: {"subject": c.subject.rfc4514_string(), "issuer": c.issuer.rfc4514_string(),
                    "not_before": asn1_time_text(c.not_valid_before_utc),
                    "not_after": asn1_time_text(c.not_valid_after_utc)} for label, c in pki.cert.items()}
    made = {"pem": pki.pem, "signature": {k: v.hex() for k, v in pki.signature.items()}, "info": info}
    (directory / "pki.json").write_text(json.dumps(made))


if __name__ == "__main__":
    write(Path(sys.argv[1]))
