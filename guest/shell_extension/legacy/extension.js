// The entry point GNOME Shell 43 and 44 load: the older extension format,
// with the door's core as a module of the extension's own.
/* exported init enable disable */
'use strict';

const ExtensionUtils = imports.misc.extensionUtils;
const Main = imports.ui.main;
const {ClipboardDoor} = ExtensionUtils.getCurrentExtension().imports.clipboardDoor;

let door = null;

function init() {
}

function enable() {
    door = new ClipboardDoor(Main);
    door.open();
}

function disable() {
    door.close();
    door = null;
}
