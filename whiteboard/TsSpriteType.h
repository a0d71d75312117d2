#pragma once
// Whiteboard tool codes, shared by the sprite manager, the tool menus and the page canvas.
enum TsSpriteType {
    TS_SPRITE_NONE = 0,  // the type picker's placeholder entry
    TS_SPRITE_MOVE = 1,
    TS_SPRITE_ERASER = 2,
    TS_SPRITE_ERASER_ALL = 3,  // clears the page
    TS_SPRITE_LINE = 4,
    TS_SPRITE_ARROW = 5,  // offered by no tool; draws nothing
    TS_SPRITE_RECT = 6,
    TS_SPRITE_ELLIPSE = 7,
    TS_SPRITE_PEN = 8,
    TS_SPRITE_TEXT = 9,
};
