#!/bin/sh
# Puts a checked game-pad helper package in place:
#   install-gamepad-helper.command --package <unpacked package folder>
# The package folder lies in a work folder of the helper folder
# (<helper folder>/.download-<id>/unpacked/<root>). Nothing of the package is
# executed here. While ".updating" exists the host does not start the helper.
set -eu
[ "$#" -eq 2 ] && [ "$1" = "--package" ] || exit 64
package=$2
bundle=ZorvikGamepadDevelopment.app
[ -d "$package/$bundle" ] && [ ! -L "$package/$bundle" ] || exit 65
folder=$(dirname "$(dirname "$(dirname "$package")")")
cd "$folder"
: > .updating
old=".previous-$$"
if [ -e "$bundle" ]; then mv "$bundle" "$old"; fi
if ! mv "$package/$bundle" "$bundle"; then
  if [ -e "$old" ]; then mv "$old" "$bundle"; fi
  rm -f .updating
  exit 1
fi
rm -rf "$old"
rm -f .updating
