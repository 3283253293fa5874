# The Node.js tools that make catalogue-check, make readme-check and make
# typecheck run come from one npm project, tools/node/, at the versions its
# package-lock.json pins; the lock records integrity hashes, never where a
# package was fetched from (tools/node/.npmrc), so npm takes the registry
# from the machine's own configuration.

# Installed again only when the lock file changes; `npm ci` installs exactly
# what the lock file names and fails if package.json disagrees with it.
$(NODE_STAMP): $(NODE_DIR)/package.json $(NODE_DIR)/package-lock.json
	command -v npm >/dev/null || { echo "$(NODE_DIR): the checks' TypeScript, mermaid and pyright need Node.js and npm" >&2; exit 1; }
	cd $(NODE_DIR) && npm ci --no-audit --no-fund --ignore-scripts
	touch "$(CURDIR)/$@"
