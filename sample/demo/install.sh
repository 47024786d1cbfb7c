#!/bin/sh
# Runs once the package's files are in place.
echo "demo: files in place"
echo "demo: $(/usr/local/bin/demo-tool)"
