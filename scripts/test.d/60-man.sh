# The manual pages are clean for both of their readers, mandoc's lint at the
# level of warnings and groff with all warnings on, and name the project's version.
# packages: mandoc groff-base
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo_root"
version=$(project_version)
status=0
for page in man/*.[1-9]; do
    grep -qx ".Os beeperkit $version" "$page" || { echo "$page: not .Os beeperkit $version"; status=1; }
    mandoc -T lint -W warning "$page" || status=1
    warnings=$(groff -ww -z -mandoc "$page" 2>&1)
    if [ -n "$warnings" ]; then
        echo "$warnings"
        status=1
    fi
done
[ $status -eq 0 ] && echo "manual pages: no warnings ($(ls man/*.[1-9] | tr '\n' ' '))"
exit $status
