"""Signed models: the 8-shard checkpoint of bench_checkpoint (1 GiB unless
--size says otherwise), page-cached, signed with a P-256 code-signing key
made for the run.

- verify of the folder (orvatensors.signing.verify, the files hashed on
  threads) against sha256sum of the same files one after another (one
  process, as a user checks digests by hand); the command line's verify,
  interpreter start included, as well;
- load_file with signature= and roots= (every file hashed while the load
  reads it) against the same load unsigned; beside them the hashing alone,
  on the threads a signed load gives it, and each one's CPU time: a signed
  load does the work of both, so where the cores are taken by others, CPU
  time decides its wall time.

Contenders alternate over the rounds (at least 5); medians and minimums."""
import os
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone

from bench_checkpoint import sharded
from common import MIB, alternate_times, figure_of_times, median, report_times, warm
import orvatensors
import orvatensors.signing
from orvatensors import cpp
from orvatensors.loading.execute import default_threads
from orvatensors.signing import manifest


def code_signing_identity(directory):
    """(key, certificate) PEM files of a self-signed P-256 code-signing certificate; the certificate is its root."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "orvatensors bench signer")])
    now = datetime.now(timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - timedelta(days=1))
            .not_valid_after(now + timedelta(days=1))
            .add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]), critical=False)
            .sign(key, hashes.SHA256()))
    key_path, cert_path = os.path.join(directory, "bench-signer.key"), os.path.join(directory, "bench-signer.pem")
    with open(key_path, "wb") as out:
        out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()))
    with open(cert_path, "wb") as out:
        out.write(cert.public_bytes(serialization.Encoding.PEM))
    return key_path, cert_path


def run(args):
    size = args.size or 1024 * MIB
    directory = sharded(args.workdir, size)
    key, cert = code_signing_identity(args.workdir)
    bundle = os.path.join(args.workdir, f"signing-{size // MIB}m.sig")  # outside the folder: others use it too
    orvatensors.signing.sign(directory, key, cert, output=bundle)
    files = sorted(os.path.join(directory, name) for name in os.listdir(directory))
    for path in files:
        warm(path)
    nbytes = sum(os.path.getsize(path) for path in files)
    rounds = max(args.repeat, 5)
    print(f"  {nbytes / MIB:.0f} MiB in {len(files)} files ({len(files) - 1} shards and the index), page-cached; "
          f"{rounds} rounds, alternated")
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

    def verify():
        assert orvatensors.signing.verify(directory, bundle, cert).ok

    def command_line():
        subprocess.run([sys.executable, "-m", "orvatensors", "verify", directory, "--signature", bundle, "--roots",
                        cert], check=True, stdout=subprocess.DEVNULL, env=environment)

    def sha256sum():
        subprocess.run(["sha256sum", *files], check=True, stdout=subprocess.DEVNULL)

    times = alternate_times({"verify": verify, "command line": command_line, "sha256sum": sha256sum}, rounds)
    report_times("sha256sum of the files one after another", nbytes, times["sha256sum"])
    figure_of_times("signing-verify-vs-sha256sum", "signing.verify of the folder", nbytes, times["verify"],
                    times["sha256sum"], "sha256sum")
    figure_of_times("signing-verify-command-vs-sha256sum", "orvatensors verify --signature (fresh process)", nbytes,
                    times["command line"], times["sha256sum"], "sha256sum")

    cpu = {"signed": [], "unsigned": [], "hashing": []}

    def with_cpu_time(name, work):
        def run():
            started = time.process_time()
            work()
            cpu[name].append(time.process_time() - started)
        return run

    shards = [path for path in files if path.endswith(".orva")]

    def hashing():
        fds = [os.open(path, os.O_RDONLY | os.O_CLOEXEC) for path in shards]
        try:
            threads = manifest.threads_beside_a_load(len(fds), default_threads())
            manifest.in_parallel([lambda fd=fd: cpp.payload_sha256_fd(fd, "shard", 0, os.fstat(fd).st_size)
                                  for fd in fds], threads)
        finally:
            for fd in fds:
                os.close(fd)

    times = alternate_times({
        "signed": with_cpu_time("signed", lambda: orvatensors.load_file(directory, signature=bundle, roots=cert)),
        "unsigned": with_cpu_time("unsigned", lambda: orvatensors.load_file(directory)),
        "hashing": with_cpu_time("hashing", hashing),
    }, rounds)
    report_times("hashing the shards alone (payload_sha256_fd)", nbytes, times["hashing"])
    figure_of_times("signing-load-signed-vs-unsigned", "load_file with signature=", nbytes, times["signed"],
                    times["unsigned"], "unsigned load")
    # The hashing runs beside the load on threads of its own: it costs CPU time, which a busy machine turns into wall time.
    print(f"  CPU time (median): signed load {median(cpu['signed']):.3f} s, unsigned load "
          f"{median(cpu['unsigned']):.3f} s, hashing alone {median(cpu['hashing']):.3f} s; "
          f"{os.process_cpu_count()} CPUs for this process, load average {os.getloadavg()[0]:.1f}")
    os.unlink(bundle)
