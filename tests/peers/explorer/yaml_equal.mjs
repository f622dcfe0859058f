// Reads a JSON file and a YAML file (npm yaml) and prints {"equal": true|false} when both hold
// the same value. Usage: node yaml_equal.mjs <json file> <yaml file>
import fs from "node:fs/promises";
import { isDeepStrictEqual } from "node:util";
import YAML from "yaml";

const [jsonFile, yamlFile] = process.argv.slice(2);
const fromJson = JSON.parse(await fs.readFile(jsonFile, "utf8"));
const fromYaml = YAML.parse(await fs.readFile(yamlFile, "utf8"), { maxAliasCount: -1 });
console.log(JSON.stringify({ equal: isDeepStrictEqual(fromJson, fromYaml) }));
process.exit(isDeepStrictEqual(fromJson, fromYaml) ? 0 : 1);
