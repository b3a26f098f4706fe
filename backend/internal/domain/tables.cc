// The domain's start-up tables. The data of each table is here once; the
// sets and maps are built from it when the program starts.
#include "backend/internal/domain/tables.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "backend/internal/domain/errors.h"
#include "backend/internal/domain/skill.h"
#include "backend/pkg/utf8scan/utf8.h"

namespace tessary::domain {

namespace {

constexpr std::string_view kIdentityVerificationStatusValues[] = {"unverified", "verified"};
constexpr std::string_view kUploadModeValues[] = {"files", "folder"};

// 606 distinct characters, three bytes each.
constexpr std::string_view kSimplifiedText =
    "个们这说时会来对发经为学国过还没着将从给却见让内号两当无长门问话则较达头"
    "该开约军称属谁带进应县处区点张间总请连吗马书难东钱杀强写杨边鱼设声红爱报"
    "类虽别讲远乡队电条剑动师仅变图热岁转场众风黄镇数亲传脸买办尽车刚级满飞罢"
    "龙宽随须汉战项铁现桥药冲双乱获顶断调吴线辖卖画轻权记论伤归实选关骂装驻产"
    "铺领块谈诸觉团岛旧敌诗举帮换脚宫错饭状楼层届职营员银刘单亚抢质铜词凭紧题"
    "读义陈礼树岗墙颇枪运响势贴坛贼妈专计页烧节绝闻广孙绣组叶轮决压弹显语业庙"
    "宝贵闹齐骑盐摆负击细观华渐横兴纵练盖吓厅叹虚汤够讯环户挥岂亿围献烟苏盘争"
    "圆顾尔鸡脱结罗软纸试梦辽绿乐证舰钟劝灭侧寻粮韩灯阳阵帐编载灵养补笔费败毕"
    "饮劲爷恶奖术夺猪脉赵联戏鸟绕毁脑视挡输许闯顺闪迁课夹丢独浅参镑临护丝温识"
    "赛创跃滚蓝亩审摇荆袭睁废颁顿严鲜锅辆闭钢俩认谢税赢额轿静鸿监积针赏阁沟纯"
    "赐斩钻终继沪欧掷样阴穷矿备递庆挤拥谱讨货议执盗统纲杂拨陆减涨窝测抛壳库规"
    "奥罚兽济缘档湾湿弯缩馆驾谋历颗砖标泪牵纳锦阔净饿邻倾绘扩扫拟迟担园猫稳贾"
    "轰颈浓农赚悬纹誉录缓忧径剧译骗辞潜险峡财误仪铅润维乌颤态扬饶锌钉卫鸭隐唤"
    "凉闲剂摄贺资鲁饱炉亏壮镜瞒郑莲订饼衔雾缠码晋飘锁烂缝麦访抚诺弃惧婶鳞撑暂"
    "肾凑窑壶残兰犹虾叙轴绑赋阶携赞务哟斋茎辈滩舱搂钦趋评晕疯兑尝册喷导腾欢鸣"
    "皱齿锡贤汇捣闷烦胆习谓荣驴谜驰妇荡赖浆辩祸签链惨惯闸坟拦蛮遗屡坚责丽钙捡"
    "织际竞窜缚劳炼续赌挣侨伞训绳肿卧鹰铸灾医舆辅烫剥损蒋丧凿氢详";

// 648 distinct characters: the traditional forms of the characters above,
// variants included, in the same order.
constexpr std::string_view kTraditionalText =
    "個們這說説時會來對發髮經為爲學國過還沒著將從給卻見讓內號兩當無長門問話則"
    "較達頭該開約軍稱屬誰帶進應縣處區點張間總請連嗎馬書難東錢殺強彊寫楊邊魚設"
    "聲紅愛報類雖別彆講遠鄉鄕隊電條劍劒動師僅變圖熱歲轉場眾衆風黃鎮鎭數親傳臉"
    "買辦盡儘車剛級滿飛罷龍寬隨須漢戰項鐵現橋藥葯衝沖雙亂獲穫頂斷調吳線綫轄賣"
    "畫輕權記論傷歸實選關罵裝駐產鋪舖領塊談諸覺團糰島舊敵詩舉幫換腳宮錯飯狀樓"
    "層屆職營員銀劉單亞搶質銅詞憑緊題讀義陳禮樹崗牆墻頗槍鎗運響勢貼壇罈賊媽專"
    "計頁燒節絕絶聞廣孫繡綉組葉輪決壓彈顯語業廟寶貴鬧齊騎鹽擺負擊細觀華漸橫興"
    "縱練蓋嚇廳嘆歎虛湯夠訊環戶揮豈億圍獻煙菸蘇甦盤爭圓顧爾雞鷄脫結羅軟紙試夢"
    "遼綠樂證艦鐘鍾勸滅側尋糧韓燈陽陣帳編載靈養補筆費敗畢飲勁爺惡噁獎奬術奪豬"
    "脈趙聯戲鳥繞毀腦視擋輸許闖順閃遷課夾丟獨淺參蔘鎊臨護絲溫識賽創躍滾藍畝審"
    "搖荊襲睜廢頒頓嚴鮮鍋輛閉鋼倆認謝稅贏額轎靜鴻監積針鍼賞閣溝純賜斬鑽終繼滬"
    "歐擲樣陰窮礦備遞慶擠擁譜討貨議執盜統綱雜撥陸減漲窩測拋殼庫規奧罰獸濟緣檔"
    "灣濕彎縮館舘駕謀歷曆顆磚標淚牽納錦闊淨凈餓鄰傾繪擴掃擬遲擔園貓穩賈轟頸濃"
    "農賺懸紋譽錄録緩憂徑劇譯騙辭潛險峽財誤儀鉛潤維烏顫態揚饒鋅釘衛衞鴨隱喚涼"
    "閒閑劑攝賀資魯飽爐虧壯鏡瞞鄭蓮訂餅銜霧纏碼晉飄鎖爛縫麥訪撫諾棄懼嬸鱗撐暫"
    "腎湊窯壺殘蘭猶蝦敘敍軸綁賦階攜贊讚務喲齋莖輩灘艙摟欽趨評暈瘋兌嘗嚐冊噴導"
    "騰歡鳴皺齒錫賢匯彙搗悶煩膽習謂榮驢謎馳婦蕩盪賴漿辯禍簽籤鏈慘慣閘墳攔蠻遺"
    "屢堅責麗鈣撿織際競竄縛勞煉續賭掙僑傘訓繩腫臥鷹鑄災醫輿輔燙剝損蔣喪鑿氫詳";
static_assert(kSimplifiedText.size() == 1818);
static_assert(kTraditionalText.size() == 1944);

constexpr std::string_view kStopWordText =
    "\tthe a an and or but of to in on at for with from by about as into\n"
    "\tthan then is are was were be been being am do does did done have has had will\n"
    "\twould shall should can could may might must this that these those it its i you he she\n"
    "\twe they me him her us them my your our their his what which who whom how why\n"
    "\twhen where there here not if so because please can't don't doesn't isn't aren't i'm it's you're let's\n";
static_assert(kStopWordText.size() == 414);

constexpr std::string_view kMarkdownExtensions[] = {".md", ".markdown", ".mdown", ".mkd"};

constexpr std::pair<std::string_view, std::string_view> kKindAliases[] = {
    {"document", "office-docx"}, {"slides", "office-pptx"}, {"site", "app"}};
constexpr std::pair<std::string_view, std::string_view> kKindCategories[] = {
    {"office-pptx", "presentation"}, {"office-docx", "document"}, {"image", "image"},
    {"research", "research"},        {"data-analysis", "analysis"}};

constexpr const char* kFolderDepthFormat = "folders nest deeper than the project limit of %d levels";
constexpr const char* kPathLengthFormat = "the path is longer than the project limit of %d bytes";
constexpr const char* kUploadSizeFormat = "file exceeds the %d GiB upload limit";

constexpr std::array<std::string_view, kPatternCount> kPatternTexts = {
    R"(^[0-9A-Z]{15,20}$)",
    R"(^[0-9]{8,20}$)",
    R"(^[a-z0-9][a-z0-9._@-]{0,99}$)",
    R"((?s)```.*?(?:```|$))",
    R"(`[^`\n]*`)",
    R"(\]\([^)]*\))",
    R"((?i)\b(?:https?|ftp)://\S+|\bwww\.\S+)",
    R"(\S+@\S+\.\S+)",
    R"(\S*[/\\]\S*)",
    R"(^[A-Za-z][\w-]{0,63}$)",
    R"(^1[3-9][0-9]{9}$)",
    kSkillNamePattern,
};

struct CodedErrorRow {
  bool flag;
  std::string_view code;
  const Error& (*wrapped)();
  std::string_view message;
};
constexpr CodedErrorRow kCodedErrors[] = {
    {0, "application_build_running", Conflict, "a version of this application is already being built; wait for that build to finish, then create the version again"},
    {1, "application_suspended", Conflict, "the platform has taken this website down; it cannot be published, paused or resumed until the platform restores it"},
    {1, "step_up_required", PermissionDenied, {}},
    {0, "challenge_expired", InvalidInput, {}},
    {0, "member_points_cap_reached", InsufficientCredits, {}},
    {0, "consent_required", PermissionDenied, {}},
    {0, "policy_version_changed", Conflict, {}},
    {0, "voiceprint_consent_required", PermissionDenied, "The user has not agreed to voiceprint processing yet. Ask them to clone the voice once in Library → Voices, where they confirm it is their own voice or that they have the speaker's consent."},
    {1, "oauth_state_invalid", InvalidInput, {}},
    {0, "model_unavailable", PermissionDenied, {}},
    {0, "username_blocked", InvalidInput, {}},
    {0, "avatar_blocked", InvalidInput, {}},
};

[[noreturn]] void FatalAtStart(std::string_view what) {
  std::fprintf(stderr, "tessary: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Unicode white space as the stop-word split needs it.
bool IsSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at s[i] and its length; an invalid byte reads as U+FFFD.
char32_t Decode(std::string_view s, size_t i, size_t* len) {
  size_t n = utf8scan::SequenceLength(s, i);
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  *len = n ? n : 1;
  switch (n) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    case 4: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    default: return 0xFFFD;
  }
}

std::unordered_set<char32_t> CharacterSet(std::string_view text) {
  std::unordered_set<char32_t> set;
  for (size_t i = 0, len = 0; i < text.size(); i += len) set.insert(Decode(text, i, &len));
  return set;
}

std::string FormatLimit(const char* format, int value) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, format, value);
  return std::string(buf, static_cast<size_t>(n));
}

// Everything built at start, in the package's order: enumerations first,
// then the sets (made empty, then filled), maps, messages and patterns.
struct Tables {
  std::unordered_set<char32_t> simplified, traditional;
  std::unordered_set<std::string_view> stop_words;
  std::unordered_set<std::string_view> markdown{std::begin(kMarkdownExtensions), std::end(kMarkdownExtensions)};
  std::unordered_map<std::string_view, std::string_view> aliases{std::begin(kKindAliases), std::end(kKindAliases)};
  std::unordered_map<std::string_view, std::string_view> categories{std::begin(kKindCategories),
                                                                     std::end(kKindCategories)};
  std::string folder_depth = FormatLimit(kFolderDepthFormat, kMaxFolderDepth);
  std::string path_length = FormatLimit(kPathLengthFormat, kMaxPathBytes);
  std::string upload_size = FormatLimit(kUploadSizeFormat, kMaxUploadGiB);
  std::vector<std::unique_ptr<re2::RE2>> patterns;
  std::vector<CodedError> coded;

  Tables() {
    enums::EnsureHandlers();
    enums::NewHandler(IdentityVerificationStatus::kTypeName, kIdentityVerificationStatusValues);
    enums::NewHandler(UploadMode::kTypeName, kUploadModeValues);
    simplified = CharacterSet(kSimplifiedText);
    traditional = CharacterSet(kTraditionalText);
    for (std::string_view w : SplitAtWhiteSpace(kStopWordText)) stop_words.insert(w);
    re2::RE2::Options quiet;
    quiet.set_log_errors(false);
    for (std::string_view text : kPatternTexts) {
      auto re = std::make_unique<re2::RE2>(re2::StringPiece(text.data(), text.size()), quiet);
      if (!re->ok()) FatalAtStart("domain pattern does not compile: " + std::string(text));
      patterns.push_back(std::move(re));
    }
    for (const auto& row : kCodedErrors) coded.push_back({row.flag, row.code, row.wrapped(), row.message});
  }
};

const Tables& TheTables() {
  static const Tables t;
  return t;
}

}  // namespace

void EnsureTables() { TheTables(); }

std::span<const std::string_view> IdentityVerificationStatusValues() { return kIdentityVerificationStatusValues; }
std::span<const std::string_view> UploadModeValues() { return kUploadModeValues; }

std::vector<std::string_view> SplitAtWhiteSpace(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    const bool space = IsSpace(Decode(text, i, &len));
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

const std::unordered_set<char32_t>& SimplifiedChineseChars() { return TheTables().simplified; }
const std::unordered_set<char32_t>& TraditionalChineseChars() { return TheTables().traditional; }
std::string_view SimplifiedChineseText() { return kSimplifiedText; }
std::string_view TraditionalChineseText() { return kTraditionalText; }
const std::unordered_set<std::string_view>& StopWords() { return TheTables().stop_words; }
std::string_view StopWordText() { return kStopWordText; }
const std::unordered_set<std::string_view>& MarkdownExtensions() { return TheTables().markdown; }
const std::unordered_map<std::string_view, std::string_view>& KindAliases() { return TheTables().aliases; }
const std::unordered_map<std::string_view, std::string_view>& KindCategories() { return TheTables().categories; }
const std::string& FolderDepthMessage() { return TheTables().folder_depth; }
const std::string& PathLengthMessage() { return TheTables().path_length; }
const std::string& UploadSizeMessage() { return TheTables().upload_size; }

std::string_view PatternText(PatternId id) { return kPatternTexts[static_cast<size_t>(id)]; }
const re2::RE2& Pattern(PatternId id) { return *TheTables().patterns[static_cast<size_t>(id)]; }

std::span<const CodedError> CodedErrors() { return TheTables().coded; }

const CodedError* FindCodedError(std::string_view code) {
  for (const CodedError& e : TheTables().coded)
    if (e.code == code) return &e;
  return nullptr;
}

namespace {
[[maybe_unused]] const bool kBuiltAtStart = (EnsureTables(), true);
}  // namespace

}  // namespace tessary::domain
