"""Signed models: a bundle (bundle) whose statement lists the digest of
every file of a model folder, or of every range of them (manifest); signing
(signer, which alone uses python3-cryptography, for the private key) and
verifying through the module's X.509 verifier (verification), of a whole model or
of the files a load reads (loads). On formats/ and storage/.

    sign(path, key, cert, chain=None, output=None, method="files", ...)  -> the bundle's path
    verify(path, signature, roots, ignore_unsigned_files=False, ...)    -> Verdict"""
from orvatensors.signing.signer import sign
from orvatensors.signing.verification import FileCheck, SignatureError, Verdict, verify

__all__ = ["FileCheck", "SignatureError", "Verdict", "sign", "verify"]
