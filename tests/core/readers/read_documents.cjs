// Loads MaterialX documents and USD stages in real readers (MaterialX core and TinyUSDZ,
// both compiled to WebAssembly) and reports every document that does not load.
// Usage: node read_documents.cjs <node_modules folder> <file or folder>...
// Files whose names start with "bad_" must be refused; all others must load.
'use strict';
const fs = require('fs');
const path = require('path');

async function loadMaterialX(modules) {
    const bin = path.join(modules, '@needle-tools', 'materialx', 'bin');
    const source = fs.readFileSync(path.join(bin, 'JsMaterialXCore.js'), 'utf8');
    const lines = source.split('\n');
    while (lines.length && !/export\s+default/.test(lines[lines.length - 1])) lines.pop();
    lines.pop();
    const cjs = path.join(bin, 'JsMaterialXCore.qor.cjs');
    fs.writeFileSync(cjs, lines.join('\n') + '\nmodule.exports = MaterialX;\n');
    const factory = require(cjs);
    return await factory({ wasmBinary: fs.readFileSync(path.join(bin, 'JsMaterialXCore.wasm')) });
}

async function loadUsd(modules) {
    process.type = 'renderer';
    globalThis.window = globalThis;
    const dir = path.join(modules, 'tinyusdz');
    const mod = await import(path.join(dir, 'tinyusdz.js'));
    const factory = mod.default || mod;
    return await factory({ wasmBinary: fs.readFileSync(path.join(dir, 'tinyusdz.wasm')) });
}

function collect(args) {
    const files = [];
    for (const a of args) {
        if (fs.statSync(a).isDirectory()) {
            for (const f of fs.readdirSync(a).sort()) files.push(...collect([path.join(a, f)]));
        } else if (/\.(mtlx|usda)$/.test(a)) {
            files.push(a);
        }
    }
    return files;
}

async function main() {
    const [modules, ...inputs] = process.argv.slice(2);
    const files = collect(inputs);
    const mx = await loadMaterialX(modules);
    const results = [];
    for (const f of files.filter((f) => f.endsWith('.mtlx'))) {
        const doc = mx.createDocument();
        let ok = false;
        let why = '';
        try {
            await mx.readFromXmlString(doc, fs.readFileSync(f, 'utf8'));
            const message = {};
            ok = doc.validate(message);
            why = message.message || 'validate() failed';
        } catch (e) {
            why = typeof e === 'number' ? mx.getExceptionMessage(e) : String(e);
        }
        results.push({ f, ok, why });
    }
    const usd = await loadUsd(modules);
    for (const f of files.filter((f) => f.endsWith('.usda'))) {
        const loader = new usd.TinyUSDZLoaderNative();
        const ok = !!loader.loadFromBinary(fs.readFileSync(f), path.basename(f));
        results.push({ f, ok, why: ok ? '' : loader.error() });
    }
    let failures = 0;
    for (const r of results) {
        const mustFail = path.basename(r.f).startsWith('bad_');
        if (r.ok === !mustFail) {
            console.log(`ok    ${r.f}`);
        } else {
            failures++;
            console.log(`FAIL  ${r.f}: ${mustFail ? 'loaded but must be refused' : r.why}`);
        }
    }
    console.log(`${results.length} documents read, ${failures} failures`);
    if (results.length === 0) failures++;
    process.exit(failures ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(2); });
