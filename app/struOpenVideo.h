#pragma once
// What to open on a channel; travels by value in SignalOpenVideo, and each channel strip keeps
// the last one it sent for reloading.
#include <QMetaType>
#include <QRect>
#include <QString>

class QWidget;
class TSPlayerWidget;

struct struOpenVideo {
    int iIndex = 0;                 // channel: 0 main, 1 second
    QString strPath;                // file or image path (types 1, 2), stream address (type 3)
    int iType = 0;                  // 1 file, 2 image, 3 stream, 4 device, 5 desktop, 6 window, 7 area
    QWidget* pWidget = nullptr;     // preview host: the strip's preview area
    int iMonitorIndex = 0;          // type 5: monitor as numbered by getMonitorList (1 first)
    QRect rect;                     // types 6, 7: capture rectangle; null for the desktop
    int iHwnd = 0;                  // type 6: program window id
    int iAudioIndex = 0;            // type 4: index in the audio device list
    int iVideoIndex = 0;            // type 4: index in the video device list
    QString strVideoName;           // type 4: video device name ("Blackmagic" selects a card)
    QString strAudioName;           // type 4
    TSPlayerWidget* pOwner = nullptr;  // the strip that sent the record
    bool bDeinterlace = false;      // type 4
    bool bEraseTopLine = false;     // type 4
    QString strResolution;          // type 4: "width*height"
    QString strDisplayMode;         // type 4 with a capture card
};

Q_DECLARE_METATYPE(struOpenVideo)
