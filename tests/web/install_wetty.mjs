// Installs the browser tests' wetty into tests/web/wetty as docs/serving.md has an admin install
// it into /opt/lumeks-web: the guide's package.json and the guide's install line, read out of the
// guide and run here beside the project's lock file, so that the versions are the ones it pins.
// A guide whose line would change the lock (another version, a dependency more) fails here, and
// the lock is left as it was.
//
// Usage: node tests/web/install_wetty.mjs   (needs the npm registry; the tests themselves do not)
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const guidePath = join(here, '..', '..', 'docs', 'serving.md');
const target = join(here, 'wetty');
const GUIDE_DIR = '/opt/lumeks-web';

const guide = readFileSync(guidePath, 'utf8');

// The fenced block after the first mention of `name`, as the C++ tests read the guide.
function blockAfter(name) {
  const named = guide.indexOf(name);
  const fence = named < 0 ? -1 : guide.indexOf('\n```', named);
  const body = fence < 0 ? -1 : guide.indexOf('\n', fence + 1);
  const end = body < 0 ? -1 : guide.indexOf('\n```', body);
  if (end < 0) throw new Error(`${guidePath} shows no block after ${name}`);
  return guide.slice(body + 1, end + 1);
}

const installLines = guide.split('\n').filter((line) => line.startsWith(`cd ${GUIDE_DIR} && `) && / npm (install|ci)\b/.test(line));
if (installLines.length !== 1) throw new Error(`${guidePath} has no single line "cd ${GUIDE_DIR} && ... npm install"`);
const command = installLines[0].replaceAll(GUIDE_DIR, target);

writeFileSync(join(target, 'package.json'), blockAfter(`${GUIDE_DIR}/package.json`));
const lockPath = join(target, 'package-lock.json');
const lock = readFileSync(lockPath, 'utf8');
console.log(`install_wetty: ${command}`);
try {
  execFileSync('/bin/sh', ['-c', command], { stdio: 'inherit' });
} finally {
  if (readFileSync(lockPath, 'utf8') !== lock) {
    writeFileSync(lockPath, lock);
    // The guide's package.json and the lock no longer agree: a failure, whatever npm said.
    process.exitCode = 1;
    console.error('install_wetty: the guide\'s install changed tests/web/wetty/package-lock.json (restored): ' +
      'its package.json and the lock file no longer agree');
  }
}
