#!/bin/sh
# Draws the client's own small pictures (run by hand when a picture changes; the PNGs are
# committed). Needs ImageMagick and a CJK font (fonts-noto-cjk).
set -eu
cd "$(dirname "$0")"
font=$(fc-match -f '%{file}' 'Noto Sans CJK SC:style=Bold' 2>/dev/null || true)
[ -n "$font" ] || font=$(fc-match -f '%{file}' 'Noto Serif CJK SC:style=Bold')
nav=Resources/Navigation
chat=Resources/Chat
mkdir -p $nav $chat Resources/Float

# Application icon: a blue rounded tile with a white play mark.
convert -size 64x64 xc:none -fill '#2f7de1' -draw 'roundrectangle 2,2 61,61 12,12' \
  -fill white -draw 'polygon 24,16 24,48 50,32' -strip -depth 8 Resources/AppIcon.png

# Live buttons 70 x 25: normal, hover, pressed.
button() { # out colour text
  convert -size 70x25 xc:none -fill "$2" -draw 'roundrectangle 0,0 69,24 5,5' \
    -font "$font" -pointsize 13 -fill white -gravity center -annotate +0+0 "$3" -strip -depth 8 "$1"
}
button $nav/BeginLive_1.png '#27a35a' '开始直播'
button $nav/BeginLive_2.png '#2fbf6a' '开始直播'
button $nav/BeginLive_3.png '#1e8247' '开始直播'
button $nav/StopLive_1.png '#d9443a' '停止直播'
button $nav/StopLive_2.png '#ef5a4f' '停止直播'
button $nav/StopLive_3.png '#b3342b' '停止直播'

# Floating bar: background 430 x 34, live dots 25 x 25, rate arrows, home buttons 25 x 25.
convert -size 430x34 xc:'#44506a' -strip -depth 8 $nav/Piaofu.png
convert -size 25x25 xc:none -fill '#e53935' -draw 'circle 12,12 12,4' -strip -depth 8 Resources/Float/liveon.png
convert -size 25x25 xc:none -fill '#9e9e9e' -draw 'circle 12,12 12,4' -strip -depth 8 Resources/Float/liveoff.png
convert -size 12x12 xc:none -fill '#7cd67c' -draw 'polygon 6,1 11,10 1,10' -strip -depth 8 Resources/Float/uploadIndicator.png
convert -size 12x12 xc:none -fill '#6fb7ff' -draw 'polygon 1,1 11,1 6,10' -strip -depth 8 Resources/Float/downloadIndicator.png
home() { # out colour
  convert -size 25x25 xc:none -fill "$2" -draw 'polygon 12,3 22,12 19,12 19,22 6,22 6,12 3,12' -strip -depth 8 "$1"
}
home Resources/Float/home_1.png white
home Resources/Float/home_2.png '#cfd8dc'

# Chat tabs 120 x 25.
tab() { # out background text-colour text
  convert -size 120x25 xc:"$2" -font "$font" -pointsize 14 -fill "$3" -gravity center -annotate +0+0 "$4" \
    -strip -depth 8 "$1"
}
tab $chat/disscuss_on.png white '#d9443a' '讨论'
tab $chat/disscuss_off.png '#f0f0f0' black '讨论'
tab $chat/pa_on.png white '#d9443a' '问答'
tab $chat/pa_off.png '#f0f0f0' black '问答'

# Channel strip buttons: the strip shows a sprite at -60 px (normal), 0 (hover) and -120 px
# (pressed / checked), so each picture carries its 24 x 24 mark at x = 0, 60 and 120.
channel=Resources/Channel
mkdir -p $channel
sprite() { # out colour draw-primitives
  convert -size 144x24 xc:none -fill "$2" -stroke none \
    -draw "translate 0,0 $3" -draw "translate 60,0 $3" -draw "translate 120,0 $3" -strip -depth 8 "$1"
}
three() { # name-normal name-hover name-pressed draw-primitives
  sprite $channel/$1 white "$4"
  sprite $channel/$2 '#9fd0ff' "$4"
  sprite $channel/$3 '#b0b0b0' "$4"
}
exchange='polygon 3,8 15,8 15,4 21,10 15,16 15,12 3,12'
monitor='rectangle 4,9 9,15 polygon 9,9 15,4 15,20 9,15'
pip='rectangle 3,5 21,19 fill #3e475b rectangle 5,7 19,17 fill white rectangle 12,12 19,17'
mix='rectangle 5,4 7,20 rectangle 11,4 13,20 rectangle 17,4 19,20 rectangle 3,13 9,15 rectangle 9,7 15,9 rectangle 15,15 21,17'
open='rectangle 10,4 14,20 rectangle 4,10 20,14'
three exchange_1.png exchange_2.png exchange_3.png "$exchange"
three monitor_3.png monitor_6.png monitor_7.png "$monitor"
sprite $channel/monitor_1.png '#ff5712' "$monitor"
three PIP_3.png PIP_1.png PIP_2.png "$pip"
three mixAudio_1.png mixAudio_2.png mixAudio_3.png "$mix"
three open_1.png open_3.png open_2.png "$open"
sprite $channel/start.png white 'polygon 7,4 19,12 7,20'
sprite $channel/stop.png white 'rectangle 6,5 10,19 rectangle 14,5 18,19'
sprite $channel/loopOff.png '#b0b0b0' 'circle 12,12 12,5 fill #2e3441 circle 12,12 12,8'
sprite $channel/loopOn.png '#ff5712' 'circle 12,12 12,5 fill #2e3441 circle 12,12 12,8'
sprite $channel/Val_2.png white 'rectangle 4,9 9,15 polygon 9,9 15,4 15,20 9,15 rectangle 17,9 19,15'

# Login button sprites, 380 x 42. The style sheet shows a 260-wide window of them: x 60..320
# normally, 0..260 on hover, and x 120..380 of the pressed picture. The text sits at the centre
# of the normal and the pressed window; the hover window shows it a little to the right.
convert -size 380x42 xc:none -fill '#2f7de1' -draw 'roundrectangle 0,0 379,41 6,6' \
  -fill '#5a9af0' -draw 'roundrectangle 0,0 60,41 6,6' \
  -font "$font" -pointsize 16 -fill white -gravity west -annotate +170+0 '登 录' -strip -depth 8 $chat/login.png
convert -size 380x42 xc:none -fill '#1f5fb3' -draw 'roundrectangle 0,0 379,41 6,6' \
  -font "$font" -pointsize 16 -fill white -gravity west -annotate +230+0 '登 录' -strip -depth 8 $chat/login_clicked.png

# Toolbar sprite buttons 90 x 90. The style sheet asks for the pictures at -60 px (normal), 0
# (hover) and -120 px (pressed), but Qt reads no pixel offsets there and draws every picture
# centred on the button, so x = 60..150 is what shows in each look: both pictures carry their
# label in that window. These are the grounds with the labels; the build draws each button's
# picture (icons/*.svg) above the label.
common=Resources/Common
grounds=icons/grounds
mkdir -p $common $grounds
toolbar() { # set label
  convert -size 210x90 xc:'#4f5b78' -font "$font" -pointsize 15 -fill white \
    -gravity northwest -annotate +85+56 "$2" -strip -depth 8 $grounds/$1_1.png
  convert -size 210x90 xc:'#f08a24' -font "$font" -pointsize 15 -fill white \
    -gravity northwest -annotate +85+56 "$2" -strip -depth 8 $grounds/$1.png
}
toolbar Course '课程'
toolbar Doc '文档'
toolbar CheckIn '签到'
toolbar Survey '测验'
toolbar BBS '公告'
toolbar Share '分享'
convert -size 172x27 xc:'#2b3242' -strip -depth 8 $nav/Time.png
# The live settings button is an SVG in icons/, rendered by the build.
convert -size 20x20 xc:none -fill white -draw 'circle 10,6 10,2' -draw 'ellipse 10,20 8,7 180,360' -strip -depth 8 $nav/User_1.png
convert -size 2x21 xc:'#6b7690' -strip -depth 8 $common/Separator.png

# Channel strip: the seek handle, the volume pop-up's background and handle.
convert -size 18x18 xc:none -fill '#ff5712' -draw 'circle 9,9 9,2' -strip -depth 8 $channel/slider.png
convert -size 36x112 xc:'#2e3441' -strip -depth 8 "$channel/Vol_background (1).png"
convert -size 18x6 xc:'#ff5712' -strip -depth 8 $channel/Vol_add.png

# Discussion panel: announcement bar button, tool buttons 24 x 24 (normal, hover, pressed; the
# checked looks are orange), the send button 60 x 25 and the role badges 26 x 16.
chatbutton() { # out background mark-colour draw-primitives
  convert -size 24x24 xc:"$2" -fill "$3" -stroke none -draw "$4" -strip -depth 8 "$1"
}
convert -size 40x23 xc:'#f0f0f0' -fill '#ff5712' -draw 'rectangle 8,6 31,16' -strip -depth 8 $chat/BBS_show_1.png
convert -size 40x23 xc:'#ffe0cc' -fill '#ff5712' -draw 'rectangle 8,6 31,16' -strip -depth 8 $chat/BBS_show_2.png
# The emoji button is an SVG in icons/, rendered by the build.
person='circle 12,8 12,4 ellipse 12,22 7,7 180,360'
chatbutton $chat/teacgerOnly_off_1.png '#f0f0f0' '#8b94a8' "$person"
chatbutton $chat/teacgerOnly_off_2.png '#e6e6e6' '#8b94a8' "$person"
chatbutton $chat/teacgerOnly_off_3.png '#d0d0d0' '#8b94a8' "$person"
chatbutton $chat/teacgerOnly_on_1.png '#f0f0f0' '#ff5712' "$person"
chatbutton $chat/teacgerOnly_on_2.png '#e6e6e6' '#ff5712' "$person"
chatbutton $chat/teacgerOnly_on_3.png '#d0d0d0' '#ff5712' "$person"
# The all-muted button is an SVG in icons/, rendered by the build.
send() { # out colour
  convert -size 60x25 xc:none -fill "$2" -draw 'roundrectangle 0,0 59,24 4,4' \
    -font "$font" -pointsize 13 -fill white -gravity center -annotate +0+0 '发送' -strip -depth 8 "$1"
}
send $chat/chat_send_1.png '#ff5712'
send $chat/chat_send_2.png '#ff7a40'
send $chat/chat_send_3.png '#d94a0f'
badge() { # out colour text
  convert -size 26x16 xc:none -fill "$2" -draw 'roundrectangle 0,0 25,15 2,2' \
    -font "$font" -pointsize 10 -fill white -gravity center -annotate +0+0 "$3" -strip -depth 8 "$1"
}
badge $chat/Leader.png '#ff5712' '主讲'
badge $chat/Student.png '#399dfb' '学员'
badge $chat/Client.png '#5f8cf2' '嘉宾'
badge $chat/Tourist.png '#8b94a8' '游客'

# User list rows, 24 x 24 each: device, invite, ban, kick and the raised hand. Every look of a
# control has its own colour so a test can tell which one is painted.
user=Resources/User
mkdir -p $user
mark() { # out background draw-primitives
  convert -size 24x24 xc:"$2" -fill white -stroke none -draw "$3" -strip -depth 8 "$1"
}
mark $user/PC.png '#5d6b8a' 'rectangle 4,5 19,15 rectangle 9,16 14,19 rectangle 6,19 17,20'
mark $user/Mobel.png '#8a5d7d' 'roundrectangle 7,3 16,20 2,2'
mark $user/UnLive.png '#9e9e9e' 'polygon 8,6 8,18 18,12'
mark $user/UnLive_2.png '#b5b5b5' 'polygon 8,6 8,18 18,12'
mark $user/UnLive_3.png '#7a7a7a' 'polygon 8,6 8,18 18,12'
mark $user/Request_live_1.png '#27a35a' 'polygon 8,6 8,18 18,12'
mark $user/Request_live_2.png '#2fbf6a' 'polygon 8,6 8,18 18,12'
mark $user/Request_live_3.png '#1e8247' 'polygon 8,6 8,18 18,12'
mark $user/MuzzleOn_1.png '#6fb7ff' 'rectangle 9,4 14,14 rectangle 11,16 12,20'
mark $user/MuzzleOn_2.png '#3f8fe0' 'rectangle 9,4 14,14 rectangle 11,16 12,20'
mark $user/MuzzleOn_3.png '#2a6cb0' 'rectangle 9,4 14,14 rectangle 11,16 12,20'
mark $user/MuzzleOff_1.png '#ff8a80' 'rectangle 9,4 14,14 rectangle 11,16 12,20 line 4,4 19,19'
mark $user/MuzzleOff_2.png '#e53935' 'rectangle 9,4 14,14 rectangle 11,16 12,20 line 4,4 19,19'
mark $user/MuzzleOff_3.png '#b71c1c' 'rectangle 9,4 14,14 rectangle 11,16 12,20 line 4,4 19,19'
mark $user/kick_1.png '#ffb74d' 'rectangle 5,10 18,13'
mark $user/kick_2.png '#f08a24' 'rectangle 5,10 18,13'
mark $user/kick_3.png '#c26a10' 'rectangle 5,10 18,13'
mark $user/HandsUp_2.png '#ffca28' 'rectangle 8,8 15,19 rectangle 8,3 9,8 rectangle 11,2 12,8 rectangle 14,3 15,8'

# Sign-in button 188 x 54: normal, hover, pressed, and the running period (checked).
sign() { # out colour text
  convert -size 188x54 xc:none -fill "$2" -draw 'roundrectangle 0,0 187,53 10,10' \
    -font "$font" -pointsize 18 -fill white -gravity center -annotate +0+0 "$3" -strip -depth 8 "$1"
}
sign $nav/sign_1.png '#ff5712' '开始签到'
sign $nav/sign_2.png '#ff7a40' '开始签到'
sign $nav/sign_3.png '#d9440a' '开始签到'
sign $nav/unsign.png '#9e9e9e' '签到中'
# Live-settings segment buttons (91 or 90 x 30): shown at -60 px unselected and -120 px
# selected, so each picture is 211 x 30, one flat colour; 1 left end, 2 middle, 3 right end.
for n in 1 2 3; do
  convert -size 211x30 xc:'#e4e7ed' -strip -depth 8 $common/unselect_$n.png
  convert -size 211x30 xc:'#7fb2f0' -strip -depth 8 $common/select_$n.png
done

# Mixing and picture-in-picture dialogs: dialog buttons 98 x 30 (normal, hover, pressed), and
# the layout buttons 86 x 86: a screen with the inset where the layout puts it, grey when off
# and blue when chosen (pip_set: no inset, a stroke through the screen).
dialog=Resources/Common
mkdir -p $dialog
dialogbutton() { # out colour
  convert -size 98x30 xc:none -fill "$2" -draw 'roundrectangle 0,0 97,29 4,4' -strip -depth 8 "$1"
}
dialogbutton $dialog/btn_1.png '#e8ebf0'
dialogbutton $dialog/btn_hov.png '#d3dae6'
dialogbutton $dialog/btn_press.png '#b8c3d6'
pipbutton() { # out colour inset-rectangle-or-none
  if [ "$3" = none ]; then inset="line 14,70 72,20"; else inset="rectangle $3"; fi
  convert -size 86x86 xc:none -fill none -stroke "$2" -strokewidth 3 -draw 'rectangle 8,16 78,70' \
    -fill "$2" -stroke none -draw "$inset" -strip -depth 8 "$1"
}
for state in off on; do
  if [ $state = off ]; then colour='#9aa3b2'; else colour='#2f7de1'; fi
  pipbutton $channel/pip_set_$state.png $colour none
  pipbutton $channel/pip_lefttop_$state.png $colour '12,20 38,38'
  pipbutton $channel/pip_righttop_$state.png $colour '48,20 74,38'
  pipbutton $channel/pip_rightbotton_$state.png $colour '48,48 74,66'
done
# The names of the lower-left pictures differ by a letter, as the dialog asks for them.
pipbutton $channel/pip_letfbotton_off.png '#9aa3b2' '12,48 38,66'
pipbutton $channel/pip_leftbotton_on.png '#2f7de1' '12,48 38,66'

# Whiteboard tool icons, 30 x 30: off grey-blue, hover lighter, on orange, every tool its own
# shade (the corners show it, so a test can tell them apart), with the tool's white mark inside
# so that the teacher can too.
sprite=Resources/Sprite
mkdir -p $sprite
tool() { # base off hover on mark-primitives
  for look in "off $2" "hover $3" "on $4"; do
    set -- "$1" "$2" "$3" "$4" "$5" ${look}
    convert -size 30x30 xc:"$7" -fill none -stroke white -strokewidth 2 -draw "$5" -strip -depth 8 \
      $sprite/$1-$6.png
  done
}
tool type-move '#5d6b8a' '#8fa0c4' '#f08a24' \
  'line 15,6 15,24 line 6,15 24,15 fill white polygon 15,4 12,8 18,8 polygon 15,26 12,22 18,22 polygon 4,15 8,12 8,18 polygon 26,15 22,12 22,18'
tool type-eraser '#5d6b8b' '#8fa0c5' '#f08a25' 'polygon 7,19 16,8 23,14 14,25 fill white polygon 7,19 11,14 18,20 14,25'
tool type-eraser-all '#5d6b8c' '#8fa0c6' '#f08a26' 'rectangle 9,10 21,24 line 7,10 23,10 line 13,7 17,7 line 13,13 13,21 line 17,13 17,21'
tool type-line '#5d6b8d' '#8fa0c7' '#f08a27' 'line 7,23 23,7'
tool type-shape-rect '#5d6b8e' '#8fa0c8' '#f08a28' 'rectangle 7,9 23,21'
tool type-shape-ellipse '#5d6b8f' '#8fa0c9' '#f08a29' 'ellipse 15,15 9,6 0,360'
tool type-pen '#5d6b90' '#8fa0ca' '#f08a2a' 'polygon 8,22 10,17 20,7 23,10 13,20 fill white polygon 8,22 10,17 13,20'
tool type-text '#5d6b91' '#8fa0cb' '#f08a2b' 'line 8,8 22,8 line 15,8 15,23 line 12,23 18,23'
# The page buttons and the page menu's arrow are SVGs in icons/, rendered by the build.
# Document tab bar: more and add buttons 28 x 28 (off, hover, on) and the tab's close button
# 12 x 12, on transparent ground (the buttons' own background shows through).
tabbar=Resources/TabBar
mkdir -p $tabbar
for state in off hover on; do
  case $state in off) colour='#7a8599' ;; hover) colour='#2f7de1' ;; on) colour='#1d5fb8' ;; esac
  convert -size 28x28 xc:none -fill "$colour" -draw 'circle 7,14 7,12' -draw 'circle 14,14 14,12' \
    -draw 'circle 21,14 21,12' -strip -depth 8 $tabbar/more-$state.png
  convert -size 28x28 xc:none -fill "$colour" -draw 'rectangle 13,6 15,22' -draw 'rectangle 6,13 22,15' \
    -strip -depth 8 $tabbar/add-$state.png
  convert -size 12x12 xc:none -stroke "$colour" -strokewidth 2 -draw 'line 2,2 9,9' -draw 'line 9,2 2,9' \
    -strip -depth 8 $tabbar/close-$state.png
done
