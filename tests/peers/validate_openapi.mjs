// Validates an OpenAPI document against the official schema of its version and prints one JSON
// line: {"valid": true|false, "version": "...", "errors": [...]}. Exit status 0 when valid.
import { Validator } from "@seriousme/openapi-schema-validator";

const file = process.argv[2];
const validator = new Validator();
const res = await validator.validate(file);
console.log(JSON.stringify({ valid: res.valid, version: validator.version, errors: res.errors ?? [] }));
process.exit(res.valid ? 0 : 1);
