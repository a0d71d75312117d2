// The pictures the widgets name load from the compiled-in resources, and each look shows its
// own colour when the widget paints.
#include "TSInteractionWidget.h"
#include "TSPlayerWidget.h"
#include "TsFloatBar.h"
#include "WidgetsFixture.h"

#include <QDirIterator>
#include <QImage>
#include <QLabel>
#include <QMap>
#include <QRegularExpression>
#include <QPushButton>

#include <algorithm>
#include <memory>
#include <vector>
#include <utility>

namespace {

using namespace widgetstest;

// Checks the pictures at two levels. The plain tests call TsInitResources, decode images straight
// from their resource paths and look at sizes, visible marks and distinctness. The LooksTest case
// goes through live widgets instead: it drives them with bus signals or button states, grabs what
// they paint and compares pixels with the colour expected for that state. To compare drawings, the
// last two tests reduce each picture to a one-bit mask of the pixels far from its ground colour
// and compare the masks pairwise, so two buttons that differ in shade alone count as alike.
const QString kRoot = QStringLiteral(":/TSEducationClientEx/");

TEST(ResourcesTest, EveryNamedPictureLoadsAtItsSize)
{
    TsInitResources();
    struct Case {
        const char* path;
        QSize size;  // empty: any
    } const cases[] = {
        {"Resources/Navigation/Course_1.png", {210, 90}}, {"Resources/Navigation/Course.png", {210, 90}},
        {"Resources/Navigation/Doc_1.png", {210, 90}},    {"Resources/Navigation/Doc.png", {210, 90}},
        {"Resources/Navigation/CheckIn_1.png", {210, 90}}, {"Resources/Navigation/CheckIn.png", {210, 90}},
        {"Resources/Navigation/Survey_1.png", {210, 90}}, {"Resources/Navigation/Survey.png", {210, 90}},
        {"Resources/Navigation/BBS_1.png", {210, 90}},    {"Resources/Navigation/BBS.png", {210, 90}},
        {"Resources/Navigation/Share_1.png", {210, 90}},  {"Resources/Navigation/Share.png", {210, 90}},
        {"Resources/Navigation/Time.png", {172, 27}},     {"Resources/Navigation/Setting_1.png", {144, 24}},
        {"Resources/Navigation/Setting_2.png", {144, 24}}, {"Resources/Navigation/Setting_3.png", {144, 24}},
        {"Resources/Navigation/User_1.png", {20, 20}},    {"Resources/Common/Separator.png", {2, 21}},
        {"Resources/Navigation/BeginLive_1.png", {70, 25}}, {"Resources/Navigation/BeginLive_2.png", {70, 25}},
        {"Resources/Navigation/BeginLive_3.png", {70, 25}}, {"Resources/Navigation/StopLive_1.png", {70, 25}},
        {"Resources/Navigation/StopLive_2.png", {70, 25}}, {"Resources/Navigation/StopLive_3.png", {70, 25}},
        {"Resources/Navigation/Piaofu.png", {430, 34}},   {"liveon", {25, 25}},
        {"liveoff", {25, 25}},                            {"uploadIndicator", {}},
        {"downloadIndicator", {}},                        {"home_1", {25, 25}},
        {"home_2", {25, 25}},                             {"Resources/Channel/slider.png", {18, 18}},
        {"Resources/Channel/Vol_background (1).png", {36, 112}}, {"Resources/Channel/Vol_add.png", {18, 6}},
        {"Resources/Channel/exchange_1.png", {}},          {"Resources/Channel/exchange_2.png", {}},
        {"Resources/Channel/exchange_3.png", {}},          {"Resources/Channel/monitor_1.png", {}},
        {"Resources/Channel/monitor_3.png", {}},           {"Resources/Channel/monitor_6.png", {}},
        {"Resources/Channel/monitor_7.png", {}},           {"Resources/Channel/PIP_1.png", {}},
        {"Resources/Channel/PIP_2.png", {}},               {"Resources/Channel/PIP_3.png", {}},
        {"Resources/Channel/mixAudio_1.png", {}},          {"Resources/Channel/mixAudio_2.png", {}},
        {"Resources/Channel/mixAudio_3.png", {}},          {"Resources/Channel/open_1.png", {}},
        {"Resources/Channel/open_2.png", {}},              {"Resources/Channel/open_3.png", {}},
        {"Resources/Channel/start.png", {}},               {"Resources/Channel/stop.png", {}},
        {"Resources/Channel/loopOff.png", {}},             {"Resources/Channel/loopOn.png", {}},
        {"Resources/Channel/Val_2.png", {}},
        // discussion panel
        {"Resources/Chat/BBS_show_1.png", {40, 23}}, {"Resources/Chat/BBS_show_2.png", {40, 23}},
        {"Resources/Chat/emoji_1.png", {24, 24}}, {"Resources/Chat/emoji_2.png", {24, 24}},
        {"Resources/Chat/emoji_3.png", {24, 24}}, {"Resources/Chat/teacgerOnly_off_1.png", {24, 24}},
        {"Resources/Chat/teacgerOnly_off_2.png", {24, 24}}, {"Resources/Chat/teacgerOnly_off_3.png", {24, 24}},
        {"Resources/Chat/teacgerOnly_on_1.png", {24, 24}}, {"Resources/Chat/teacgerOnly_on_2.png", {24, 24}},
        {"Resources/Chat/teacgerOnly_on_3.png", {24, 24}}, {"Resources/Chat/allban_1.png", {24, 24}},
        {"Resources/Chat/allban_2.png", {24, 24}}, {"Resources/Chat/allban_3.png", {24, 24}},
        {"Resources/Chat/allban_on_1.png", {24, 24}}, {"Resources/Chat/allban_on_2.png", {24, 24}},
        {"Resources/Chat/allban_on_3.png", {24, 24}}, {"Resources/Chat/chat_send_1.png", {60, 25}},
        {"Resources/Chat/chat_send_2.png", {60, 25}}, {"Resources/Chat/chat_send_3.png", {60, 25}},
        {"Resources/Chat/Leader.png", {26, 16}}, {"Resources/Chat/Student.png", {26, 16}},
        {"Resources/Chat/Client.png", {26, 16}}, {"Resources/Chat/Tourist.png", {26, 16}},
        {"Resources/Common/unselect_1.png", {211, 30}},    {"Resources/Common/unselect_2.png", {211, 30}},
        {"Resources/Common/unselect_3.png", {211, 30}},    {"Resources/Common/select_1.png", {211, 30}},
        {"Resources/Common/select_2.png", {211, 30}},      {"Resources/Common/select_3.png", {211, 30}},
        // mixing and picture-in-picture dialogs
        {"Resources/Common/btn_1.png", {98, 30}},          {"Resources/Common/btn_hov.png", {98, 30}},
        {"Resources/Common/btn_press.png", {98, 30}},      {"Resources/Channel/pip_set_off.png", {86, 86}},
        {"Resources/Channel/pip_set_on.png", {86, 86}},    {"Resources/Channel/pip_lefttop_off.png", {86, 86}},
        {"Resources/Channel/pip_lefttop_on.png", {86, 86}}, {"Resources/Channel/pip_righttop_off.png", {86, 86}},
        {"Resources/Channel/pip_righttop_on.png", {86, 86}}, {"Resources/Channel/pip_letfbotton_off.png", {86, 86}},
        {"Resources/Channel/pip_leftbotton_on.png", {86, 86}}, {"Resources/Channel/pip_rightbotton_off.png", {86, 86}},
        {"Resources/Channel/pip_rightbotton_on.png", {86, 86}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const QImage image(kRoot + QString::fromUtf8(c.path));
        // An assertion, not an expectation: the first picture that fails to load ends the test, so
        // later entries and the sweep over the whole tree are not reached in that run.
        ASSERT_FALSE(image.isNull());
        // An entry written as {} holds a default QSize of -1 x -1, which isEmpty() reports as
        // empty, so such a picture only has to load. Give an entry a size when the layout depends
        // on it.
        if (!c.size.isEmpty()) {
            EXPECT_EQ(image.size(), c.size);
        }
    }
    // Nothing in the resources is broken either.
    int count = 0;
    // hasNext() does not advance the iterator, so the body must call next() exactly once per round
    // or the loop would never end. The failure message can use filePath() because by then next()
    // has already moved on to the file being tested.
    for (QDirIterator it(kRoot, QDir::Files, QDirIterator::Subdirectories); it.hasNext(); ++count)
        EXPECT_FALSE(QImage(it.next()).isNull()) << it.filePath().toStdString();
    // Guards against a vacuous pass: if the root listed no files, the loop above would check
    // nothing and still succeed. The tree may hold more pictures than the table, so this is a
    // lower bound.
    EXPECT_GE(count, int(std::size(cases)));
}

class LooksTest : public OfflineWidgetsTest {};

TEST_F(LooksTest, EachLookShowsItsOwnColour)
{
    const QColor beginLive(0x27, 0xa3, 0x5a), stopLive(0xd9, 0x44, 0x3a);
    const QColor spriteNormal(0x4f, 0x5b, 0x78), spritePressed(0xf0, 0x8a, 0x24);
    // Sent before either widget exists, so neither can receive it; the first colour check
    // therefore covers the look the live buttons start out with.
    bus->EmitStopLive();
    TSInteractionWidget toolbar(nullptr);
    toolbar.resize(1018, 90);
    toolbar.show();
    TsFloatBar bar;
    bar.show();
    auto* toolbarLive = Child<QPushButton>(&toolbar, "m_pLiveBTN");
    auto* barLive = Child<QPushButton>(&bar, "m_pLiveBtn");
    // The point is near the left edge and about halfway down the 25 pixel high live pictures,
    // where the ground colour is expected rather than the label.
    for (QPushButton* live : {toolbarLive, barLive})
        EXPECT_EQ(PixelOf(live, QPoint(3, 12)), beginLive) << live->objectName().toStdString();
    // One signal has to switch both live buttons, although they sit in separate widgets that know
    // nothing of each other here.
    bus->EmitBeginLive();
    for (QPushButton* live : {toolbarLive, barLive})
        EXPECT_EQ(PixelOf(live, QPoint(3, 12)), stopLive) << live->objectName().toStdString();
    bus->EmitStopLive();

    // The label (white) shows whole in each look: none of it cut by the button's edges.
    auto labelColumns = [](QPushButton* button) {
        // The limit of 230 keeps both grounds out of the count: with the weights of qGray, (11r +
        // 16g + 5b) / 32, the normal 4f5b78 gives 91 and the pressed f08a24 gives 157, so only
        // near-white pixels are taken for the label.
        const QImage image = button->grab().toImage();
        // These start values make a missing label detectable: with no bright pixel the result
        // stays (width, -1). That passes both margin checks below, and only the check on last -
        // first, now negative, fails.
        int first = image.width(), last = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qGray(image.pixel(x, y)) > 230) {
                    first = qMin(first, x);
                    last = qMax(last, x);
                }
        return std::make_pair(first, last);
    };
    for (const char* name : {"m_pCourseListBtn", "m_pOpenDocBtn", "m_pSignBtn", "m_pExaminationBtn", "m_pPPSBtn", "m_pShare"}) {
        SCOPED_TRACE(name);
        auto* button = Child<QPushButton>(&toolbar, name);
        for (bool down : {false, true}) {
            // setDown changes the look without emitting pressed() or clicked(), so the toolbar's
            // actions do not run while its buttons are being inspected.
            button->setDown(down);
            EXPECT_EQ(PixelOf(button, QPoint(5, 5)), down ? spritePressed : spriteNormal);
            const auto [first, last] = labelColumns(button);
            // At least ten dark columns on the left and about as many on the right show that the
            // label is not clipped; the span of 20 shows that there is a label at all.
            EXPECT_GE(first, 10) << "down " << down;
            EXPECT_LE(last, button->width() - 10) << "down " << down;
            EXPECT_GE(last - first, 20) << "down " << down << ": no whole label";
        }
        button->setDown(false);
    }
    EXPECT_EQ(PixelOf(Child<QLabel>(&toolbar, "m_pTimeLabel"), QPoint(3, 3)), QColor(0x2b, 0x32, 0x42));
    EXPECT_EQ(PixelOf(&bar, QPoint(2, 2)), QColor(0x44, 0x50, 0x6a));

    // The monitor button turns orange when checked.
    TSPlayerWidget strip(0);
    strip.show();
    auto* monitor = Child<QPushButton>(&strip, "m_pMonitorAudio");
    auto hasOrange = [&] {
        // Searches the whole button because the place of the mark is not fixed. The colour must
        // match exactly, so blended edge pixels do not count, but a single solid one is enough.
        const QImage image = monitor->grab().toImage();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) == QColor(0xff, 0x57, 0x12))
                    return true;
        return false;
    };
    // Without this check a button that is orange in both states would pass. The button must also
    // be checkable, since setChecked does nothing on one that is not.
    EXPECT_FALSE(hasOrange());
    monitor->setChecked(true);
    EXPECT_TRUE(hasOrange());
}


// The user rows, the sign-in button and the role icons of questions and comments.
TEST(ResourcesTest, ClassroomPanelPicturesLoadAtTheirSizes)
{
    TsInitResources();
    QStringList names;
    for (const char* n : {"PC", "Mobel", "UnLive", "UnLive_2", "UnLive_3", "Request_live_1", "Request_live_2",
                          "Request_live_3", "MuzzleOn_1", "MuzzleOn_2", "MuzzleOn_3", "MuzzleOff_1", "MuzzleOff_2",
                          "MuzzleOff_3", "kick_1", "kick_2", "kick_3", "HandsUp_2"})
        names << QStringLiteral("Resources/User/%1.png").arg(QLatin1String(n));
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        // No separate load check is needed: an image that fails to load has size 0 x 0 and fails
        // this comparison.
        EXPECT_EQ(QImage(kRoot + name).size(), QSize(24, 24));
    }
    for (const char* n : {"sign_1", "sign_2", "sign_3", "unsign"}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(QImage(kRoot + QStringLiteral("Resources/Navigation/%1.png").arg(QLatin1String(n))).size(),
                  QSize(188, 54));
    }
    QList<QImage> roles;
    for (const char* n : {"Leader", "Student", "Client", "Tourist"}) {
        SCOPED_TRACE(n);
        roles << QImage(kRoot + QStringLiteral("Resources/Chat/%1.png").arg(QLatin1String(n)));
        EXPECT_EQ(roles.last().size(), QSize(26, 16));
    }
    // Starting j after i compares each pair once, six comparisons for four icons. The size check
    // alone would accept the same picture used for two roles; this compares the contents.
    for (int i = 0; i < roles.size(); ++i)
        for (int j = i + 1; j < roles.size(); ++j)
            EXPECT_NE(roles[i], roles[j]) << "role icons " << i << " and " << j << " must differ";
}

// The whiteboard's tool buttons: on each look's ground colour the tool's own mark, so that the
// teacher can tell the tools apart by more than a shade.
TEST(ResourcesTest, EachWhiteboardToolShowsItsOwnMark)
{
    TsInitResources();
    const char* const tools[] = {"type-move", "type-eraser", "type-eraser-all", "type-line",
                                 "type-shape-rect", "type-shape-ellipse", "type-pen", "type-text"};
    for (const char* look : {"off", "hover", "on"}) {
        // Starts afresh for each look, so tools are compared only with others in the same look, 28
        // pairs for eight tools. One tool may well keep the same mark from look to look.
        QList<QImage> marks;
        for (const char* tool : tools) {
            SCOPED_TRACE(std::string(tool) + "-" + look);
            // In RGB32 transparency no longer takes part, so the comparison below needs only three
            // channels. A null image stays null after the conversion and is stopped by the size
            // assertion before a pixel is read.
            const QImage image =
                QImage(QStringLiteral(":/image/sprite/%1-%2").arg(QLatin1String(tool), QLatin1String(look)))
                    .convertToFormat(QImage::Format_RGB32);
            ASSERT_EQ(image.size(), QSize(30, 30));
            // The mark: pixels well apart from the ground at the corner.
            const QColor ground = image.pixelColor(0, 0);
            QImage mark(image.size(), QImage::Format_Mono);
            // A new QImage holds uninitialised memory; without the fill, stray bits would make the
            // mark comparison below meaningless.
            mark.fill(0);
            int pixels = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    // The channel differences are added up: a pixel 60 away from the ground in
                    // each channel gives 180 and belongs to the mark, one 40 away gives 120 and
                    // does not. This drops soft shading and faint edges.
                    if (qAbs(c.red() - ground.red()) + qAbs(c.green() - ground.green()) +
                            qAbs(c.blue() - ground.blue()) > 150) {
                        mark.setPixel(x, y, 1);
                        ++pixels;
                    }
                }
            EXPECT_GE(pixels, 20) << "no visible mark";
            // Added even when too few pixels were found, and a wrong size leaves the test
            // altogether, so marks[i] always belongs to tools[i] in the messages below.
            marks << mark;
        }
        for (int i = 0; i < marks.size(); ++i)
            for (int j = i + 1; j < marks.size(); ++j)
                EXPECT_NE(marks[i], marks[j]) << tools[i] << " and " << tools[j] << " (" << look << ") look alike";
    }
}

// Buttons that show a picture: the main toolbar (in each look, above its label, in the part of
// the ground the button shows), the document view's page buttons, the page menu's arrow, the live
// settings and the discussion panel's emoji and all-muted buttons.
// Each carries a drawn mark, in every look, and no two buttons the same one.
TEST(ResourcesTest, ButtonPicturesAreDrawnMarksOfTheirOwn)
{
    TsInitResources();
    struct Case {
        QString path;
        QRect area;  // the part that shows as the picture; empty: all of it
    };
    std::vector<Case> cases;
    // Covers x 60 to 149 and y 0 to 51, centred on the 210 pixel wide toolbar pictures. The label
    // lies below it and must stay out, because different label texts would make two equal drawings
    // look distinct.
    const QRect aboveLabel(60, 0, 90, 52);
    // The look without a suffix comes first, so its mark is the one kept for the button further
    // down.
    for (const char* name : {"Course", "Doc", "CheckIn", "Survey", "BBS", "Share"})
        for (const char* look : {"", "_1"})
            cases.push_back({kRoot + QStringLiteral("Resources/Navigation/%1%2.png").arg(QLatin1String(name), QLatin1String(look)),
                             aboveLabel});
    for (const char* name : {"prev", "next"})
        for (const char* look : {"", "-hover", "-down"})
            cases.push_back({QStringLiteral(":/image/other/page-%1%2").arg(QLatin1String(name), QLatin1String(look)), QRect()});
    cases.push_back({QStringLiteral(":/image/other/menu-arrow-down"), QRect()});
    for (const char* look : {"1", "2", "3"}) {
        // The middle 24 x 24 square of a 144 x 24 picture: x 60 to 83.
        cases.push_back({kRoot + QStringLiteral("Resources/Navigation/Setting_%1.png").arg(QLatin1String(look)), QRect(60, 0, 24, 24)});
        for (const char* name : {"emoji_", "allban_", "allban_on_"})
            cases.push_back({kRoot + QStringLiteral("Resources/Chat/%1%2.png").arg(QLatin1String(name), QLatin1String(look)), QRect()});
    }

    QMap<QString, QImage> marks;  // per button, from its first look
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // Keeps alpha, unlike the whiteboard test: a dark mark on a transparent ground may differ
        // from it in nothing else, and 255 against 0 is enough to pass the limit of 150.
        QImage image = QImage(c.path).convertToFormat(QImage::Format_ARGB32);
        ASSERT_FALSE(image.isNull());
        if (!c.area.isEmpty())
            image = image.copy(c.area);
        // The mark: pixels well apart from the ground at the lower left corner.
        const QColor ground = image.pixelColor(0, image.height() - 1);
        QImage mark(image.size(), QImage::Format_Mono);
        mark.fill(0);
        int pixels = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor p = image.pixelColor(x, y);
                if (qAbs(p.red() - ground.red()) + qAbs(p.green() - ground.green()) + qAbs(p.blue() - ground.blue()) +
                        qAbs(p.alpha() - ground.alpha()) > 150) {
                    mark.setPixel(x, y, 1);
                    ++pixels;
                }
            }
        // Scales the demand down for tiny pictures: 8 x 8 has 64 pixels and needs 16, while
        // anything from 80 pixels up needs 20.
        EXPECT_GE(pixels, std::min(20, image.width() * image.height() / 4)) << "a flat ground, no picture";
        QString name = c.path;
        // Reduces a path to its button by cutting the look from the end: allban_1.png and
        // allban_on_2.png both become allban, page-prev-hover becomes page-prev. menu-arrow-down
        // loses its ending too, which does no harm as long as no other path shortens to
        // menu-arrow.
        name.remove(QRegularExpression(QStringLiteral("(_on)?(_[0-9]|-hover|-down)?(\\.png)?$")));
        // Later looks of a button are checked for a visible mark above but not compared, so they
        // may repeat or vary the first one's drawing.
        if (!marks.contains(name))
            marks[name] = mark;
    }
    // QMap returns values() and keys() in the same key order, so index i in the messages names the
    // button that distinct[i] came from.
    const QList<QImage> distinct = marks.values();
    for (int i = 0; i < distinct.size(); ++i)
        for (int j = i + 1; j < distinct.size(); ++j)
            EXPECT_NE(distinct[i], distinct[j]) << marks.keys()[i].toStdString() << " and "
                                                << marks.keys()[j].toStdString() << " look alike";
}

}  // namespace
