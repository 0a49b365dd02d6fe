// Runs the Khronos glTF validator on one .gltf file and prints its report as
// JSON. Exit code 0 when the report has no errors and no warnings, 1 when it
// has, 2 on a usage or read failure.
'use strict';
const fs = require('fs');
const path = require('path');
const validator = require('gltf-validator');

async function main() {
  const file = process.argv[2];
  if (!file) {
    console.error('usage: node validate.js <scene.gltf>');
    return 2;
  }
  const directory = path.dirname(file);
  const report = await validator.validateBytes(new Uint8Array(fs.readFileSync(file)), {
    uri: path.basename(file),
    maxIssues: 0,
    externalResourceFunction: (uri) =>
      Promise.resolve(new Uint8Array(fs.readFileSync(path.join(directory, decodeURIComponent(uri))))),
  });
  console.log(JSON.stringify({issues: report.issues, info: report.info}, null, 2));
  return report.issues.numErrors + report.issues.numWarnings > 0 ? 1 : 0;
}

main().then((code) => process.exit(code), (error) => {
  console.error(error);
  process.exit(2);
});
