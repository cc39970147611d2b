// A throw-away certificate authority and a server certificate it signed, made with openssl at test time:
// ca.pem, ca.key, server.pem and server.key in a fresh folder (returned). `names` is the certificate's
// subjectAltName list, e.g. "DNS:localhost" or "IP:203.0.113.2".
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export function makeCertificates(names = 'DNS:localhost') {
  const dir = mkdtempSync(join(tmpdir(), 'kv-certs-'));
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
          '-subj', '/CN=Korvelin test CA', '-keyout', 'ca.key', '-out', 'ca.pem');
  const subject = names.replace(/^(DNS|IP):/, '').split(',')[0];
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', `/CN=${subject}`,
          '-keyout', 'server.key', '-out', 'server.csr');
  writeFileSync(join(dir, 'san.ext'), `subjectAltName=${names}\nextendedKeyUsage=serverAuth\n`);
  openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
          '-days', '2', '-extfile', 'san.ext', '-out', 'server.pem');
  return dir;
}
