// The entry point GNOME Shell 45 and later load: an ES module, with the
// door's core as a module beside it.
import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

import {ClipboardDoor} from './clipboardDoor.js';

export default class QuorvelClipboardExtension extends Extension {
    enable() {
        this._door = new ClipboardDoor(Main);
        this._door.open();
    }

    disable() {
        this._door.close();
        this._door = null;
    }
}
