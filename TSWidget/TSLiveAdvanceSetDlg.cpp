/*
 * Shows the encoder and sound settings in two columns, fills them from the stored settings when
 * built, and writes them back when the save button is pressed. LoadConfig and SaveConfig use the
 * same seven keys through Stored and Store, so a setting added to one must be added to the other.
 * The combo texts double as the stored values. The exit button just hides the dialog and leaves
 * the settings as they were.
 */
#include "TSLiveAdvanceSetDlg.h"

#include "TSEducationConfigManger.h"
#include "TsLiveDefaults.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Puts the label in column 0, the combo in column 1 and the unit in column 2. The grid belongs to
// no widget yet while rows are added, so every widget gets its owner explicitly.
QComboBox* AddComboRow(QWidget* owner, QGridLayout* grid, int row, const char* name, const QString& label,
                       const QString& unit, const QStringList& items)
{
    grid->addWidget(new QLabel(label, owner), row, 0);
    auto* combo = new QComboBox(owner);
    combo->setObjectName(QString::fromLatin1(name));
    // Adding to an empty combo makes the first item current, so the order of the items also sets
    // the choice shown before LoadConfig runs.
    combo->addItems(items);
    grid->addWidget(combo, row, 1);
    // A setting without a unit, such as the control mode, leaves column 2 empty.
    if (!unit.isEmpty())
        grid->addWidget(new QLabel(unit, owner), row, 2);
    return combo;
}

QLabel* Title(QWidget* owner, const char* name, const QString& text)
{
    auto* label = new QLabel(text, owner);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

// The stored value, or what goes out while the key is absent.
QString Stored(const char* key)
{
    return TsReadLiveSetting(key);
}

// Hands one value to the configuration manager; SaveConfig calls save() once after the whole set.
void Store(const char* key, const QString& value)
{
    if (TSEducationConfigManger* settings = TSEducationConfigManger::GetInstance())
        settings->setUserConfig(key, value);
}

}  // namespace

TSLiveAdvanceSetDlg::TSLiveAdvanceSetDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("TSLiveAdvanceSetDlg"));
    setWindowTitle(QStringLiteral("高级直播设置"));
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
    setMinimumSize(400, 260);
    setMaximumSize(400, 260);
    setBaseSize(400, 260);

    auto* video = new QGridLayout;
    video->addWidget(Title(this, "label", QStringLiteral("视频参数设置")), 0, 0, 1, 3);
    m_ctrlMode = AddComboRow(this, video, 1, "m_ctrlMode", QStringLiteral("控制模式"), QString(), {"VBR", "CBR"});
    m_fps = AddComboRow(this, video, 2, "m_fps", QStringLiteral("帧率"), QStringLiteral("FPS"), {"15", "25", "30"});
    m_keyInt = AddComboRow(this, video, 3, "m_keyInt", QStringLiteral("关键帧间隔"), QStringLiteral("秒（S）"),
                           {"2", "5"});
    // Index 1 is "25". It remains when the stored frame rate matches no item; the other combos
    // fall back to their first item, for example "48000" for the sample rate.
    m_fps->setCurrentIndex(1);
    // The empty row below the last one takes the spare height and keeps the rows together at the
    // top.
    video->setRowStretch(4, 1);

    auto* line = new QFrame(this);
    line->setObjectName(QStringLiteral("line"));
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);

    auto* audio = new QGridLayout;
    audio->addWidget(Title(this, "label_2", QStringLiteral("音频参数设置")), 0, 0, 1, 3);
    m_sampleRate = AddComboRow(this, audio, 1, "m_sampleRate", QStringLiteral("采样率"), QStringLiteral("HZ"),
                               {"48000", "44100"});
    m_audBitrate = AddComboRow(this, audio, 2, "m_audBitrate", QStringLiteral("码率"), QStringLiteral("KBPS"),
                               {"96", "128"});
    audio->addWidget(Title(this, "label_10", QStringLiteral("其他设置")), 3, 0, 1, 3);
    m_bScaleByBili = new QCheckBox(QStringLiteral("按比例缩放"), this);
    m_bScaleByBili->setObjectName(QStringLiteral("m_bScaleByBili"));
    audio->addWidget(m_bScaleByBili, 4, 0, 1, 3);
    m_removeTop = new QCheckBox(QStringLiteral("抹掉顶行"), this);
    m_removeTop->setObjectName(QStringLiteral("m_removeTop"));
    audio->addWidget(m_removeTop, 5, 0, 1, 3);
    audio->setRowStretch(6, 1);

    auto* columns = new QHBoxLayout;
    columns->addLayout(video);
    columns->addWidget(line);
    columns->addLayout(audio);

    m_butSave = new QPushButton(QStringLiteral("保存"), this);
    m_butSave->setObjectName(QStringLiteral("m_butSave"));
    m_butExit = new QPushButton(QStringLiteral("退出"), this);
    m_butExit->setObjectName(QStringLiteral("m_butExit"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_butSave);
    buttons->addWidget(m_butExit);

    // Constructed on the dialog, this becomes its layout, and the nested layouts pass into its
    // ownership as they are added.
    auto* main = new QVBoxLayout(this);
    main->addLayout(columns, 1);
    main->addLayout(buttons);

    // The top-row eraser is kept only so a stored choice survives a save.
    m_removeTop->hide();
    // Has to come after the rows are filled, because a combo that is not editable can select only
    // a text it already holds.
    LoadConfig();
    connect(m_butSave, &QPushButton::clicked, this, [this] {
        // Written before hiding; a QDialog run through exec() returns once it is hidden, so
        // neither button needs accept() or reject().
        SaveConfig();
        hide();
    });
    connect(m_butExit, &QPushButton::clicked, this, [this] { hide(); });
}

TSLiveAdvanceSetDlg::~TSLiveAdvanceSetDlg() = default;

void TSLiveAdvanceSetDlg::LoadConfig()
{
    // A value no item carries leaves the combo as it is.
    const std::pair<const char*, QComboBox*> combos[] = {
        {"live_video_control_mode", m_ctrlMode}, {"live_video_fps", m_fps},
        {"live_video_keyint", m_keyInt},         {"live_audio_sample_rate", m_sampleRate},
        {"live_audio_bitrate", m_audBitrate},
    };
    // A stored frame rate of "30" selects index 2. A stored "60" leaves "25" showing, and a later
    // save then writes "25".
    for (const auto& combo : combos) {
        const QString value = Stored(combo.first);
        if (!value.isEmpty())
            combo.second->setCurrentText(value);
    }
    // Only the exact text "1" ticks a box; anything else, an empty value included, clears it.
    m_removeTop->setChecked(Stored("live_video_remove_top") == QLatin1String("1"));
    m_bScaleByBili->setChecked(Stored("live_video_scale_by_bili") == QLatin1String("1"));
}

void TSLiveAdvanceSetDlg::SaveConfig()
{
    // The visible text is what gets stored, so rewording or translating an item would change the
    // setting's value and stop older stored values from matching.
    Store("live_video_control_mode", m_ctrlMode->currentText());
    Store("live_video_fps", m_fps->currentText());
    Store("live_video_keyint", m_keyInt->currentText());
    Store("live_audio_sample_rate", m_sampleRate->currentText());
    Store("live_audio_bitrate", m_audBitrate->currentText());
    // The box is hidden, so this writes back what LoadConfig read, as "1" or "0".
    Store("live_video_remove_top", m_removeTop->isChecked() ? "1" : "0");
    Store("live_video_scale_by_bili", m_bScaleByBili->isChecked() ? "1" : "0");
    if (TSEducationConfigManger* settings = TSEducationConfigManger::GetInstance())
        settings->save();
}
