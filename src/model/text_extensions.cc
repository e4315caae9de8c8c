/*
 * Answers whether an extension belongs to a fixed list of text formats and hands out that list in
 * order. The list is one literal that is split, trimmed and freed of duplicates on first use. Both
 * public functions then read the same cached result, which does not change for the rest of the
 * run.
 */
#include "model/text_extensions.h"

#include <unordered_set>

#include "util/strings.h"

namespace quorvane::model {
namespace {

// One extension per line, as the list is maintained.
constexpr std::string_view kTextExtensionList =
    "ada\r\nadb\r\nads\r\napplescript\r\nas\r\nasc\r\nascii\r\nascx\r\nasm\r\nasmx\r\nasp\r\n"
    "aspx\r\natom\r\nau3\r\nawk\r\nbas\r\nbash\r\nbashrc\r\nbat\r\nbbcolors\r\nbcp\r\n"
    "bdsgroup\r\nbdsproj\r\nbib\r\nbowerrc\r\nc\r\ncbl\r\ncc\r\ncfc\r\ncfg\r\ncfm\r\ncfml\r\n"
    "cgi\r\ncjs\r\nclj\r\ncljs\r\ncls\r\ncmake\r\ncmd\r\ncnf\r\ncob\r\ncode-snippets\r\n"
    "coffee\r\ncoffeekup\r\nconf\r\ncp\r\ncpp\r\ncpt\r\ncpy\r\ncrt\r\ncs\r\ncsh\r\ncson\r\n"
    "csproj\r\ncsr\r\ncss\r\ncsslintrc\r\ncsv\r\nctl\r\ncurlrc\r\ncxx\r\nd\r\ndart\r\ndfm\r\n"
    "diff\r\ndof\r\ndpk\r\ndpr\r\ndproj\r\ndtd\r\neco\r\neditorconfig\r\nejs\r\nel\r\nelm\r\n"
    "emacs\r\neml\r\nent\r\nerb\r\nerl\r\neslintignore\r\neslintrc\r\nex\r\nexs\r\nf\r\nf03\r\n"
    "f77\r\nf90\r\nf95\r\nfish\r\nfor\r\nfpp\r\nfrm\r\nfs\r\nfsproj\r\nfsx\r\nftn\r\ngemrc\r\n"
    "gemspec\r\ngitattributes\r\ngitconfig\r\ngitignore\r\ngitkeep\r\ngitmodules\r\ngo\r\n"
    "gpp\r\ngradle\r\ngraphql\r\ngroovy\r\ngroupproj\r\ngrunit\r\ngtmpl\r\ngvimrc\r\nh\r\n"
    "haml\r\nhbs\r\nhgignore\r\nhh\r\nhpp\r\nhrl\r\nhs\r\nhta\r\nhtaccess\r\nhtc\r\nhtm\r\n"
    "html\r\nhtpasswd\r\nhxx\r\niced\r\niml\r\ninc\r\ninf\r\ninfo\r\nini\r\nino\r\nint\r\n"
    "irbrc\r\nitcl\r\nitermcolors\r\nitk\r\njade\r\njava\r\njhtm\r\njhtml\r\njs\r\njscsrc\r\n"
    "jshintignore\r\njshintrc\r\njson\r\njson5\r\njsonld\r\njsp\r\njspx\r\njsx\r\nksh\r\n"
    "less\r\nlhs\r\nlisp\r\nlog\r\nls\r\nlsp\r\nlua\r\nm\r\nm4\r\nmak\r\nmap\r\nmarkdown\r\n"
    "master\r\nmd\r\nmdown\r\nmdwn\r\nmdx\r\nmetadata\r\nmht\r\nmhtml\r\nmjs\r\nmk\r\nmkd\r\n"
    "mkdn\r\nmkdown\r\nml\r\nmli\r\nmm\r\nmod\r\nmxml\r\nnfm\r\nnfo\r\nnoon\r\nnpmignore\r\n"
    "npmrc\r\nnuspec\r\nnvmrc\r\nops\r\npas\r\npasm\r\npatch\r\npbxproj\r\npch\r\npem\r\npg\r\n"
    "php\r\nphp3\r\nphp4\r\nphp5\r\nphpt\r\nphtml\r\npir\r\npl\r\npm\r\npmc\r\npod\r\npot\r\n"
    "prettierrc\r\nproperties\r\nprops\r\npt\r\npug\r\npurs\r\npy\r\npyx\r\nr\r\nrake\r\nrb\r\n"
    "rbw\r\nrc\r\nrdoc\r\nrdoc_options\r\nresx\r\nrexx\r\nrhtml\r\nrjs\r\nrlib\r\nron\r\nrs\r\n"
    "rss\r\nrst\r\nrtf\r\nrvmrc\r\nrxml\r\ns\r\nsass\r\nscala\r\nscm\r\nscss\r\nseestyle\r\n"
    "sh\r\nshtml\r\nsln\r\nsls\r\nspec\r\nsql\r\nsqlite\r\nsqlproj\r\nsrt\r\nss\r\nsss\r\nst\r\n"
    "strings\r\nsty\r\nstyl\r\nstylus\r\nsub\r\nsublime-build\r\nsublime-commands\r\n"
    "sublime-completions\r\nsublime-keymap\r\nsublime-macro\r\nsublime-menu\r\n"
    "sublime-project\r\nsublime-settings\r\nsublime-workspace\r\nsum\r\nsv\r\nsvc\r\nsvg\r\n"
    "swift\r\nt\r\ntcl\r\ntcsh\r\nterminal\r\ntex\r\ntext\r\ntextile\r\ntg\r\ntk\r\n"
    "tmLanguage\r\ntmpl\r\ntmTheme\r\ntpl\r\nts\r\ntsv\r\ntsx\r\ntt\r\ntt2\r\nttml\r\ntwig\r\n"
    "txt\r\nv\r\nvb\r\nvbproj\r\nvbs\r\nvcproj\r\nvcxproj\r\nvh\r\nvhd\r\nvhdl\r\nvim\r\n"
    "viminfo\r\nvimrc\r\nvm\r\nvue\r\nwebapp\r\nwebmanifest\r\nwsc\r\nx-php\r\nxaml\r\nxht\r\n"
    "xhtml\r\nxml\r\nxs\r\nxsd\r\nxsl\r\nxslt\r\ny\r\nyaml\r\nyml\r\nzsh\r\nzshrc\r\n";

// The same extensions held twice: the vector keeps the list's order for TextExtensions, the set
// gives IsTextExtension a hash lookup. Both must be filled together, or the two functions would
// disagree.
struct Extensions {
  std::vector<std::string> ordered;
  std::unordered_set<std::string> members;
};

// Built once, on the first call from either public function; the language makes that
// initialisation thread-safe. The result is static, so references into it stay valid after the
// call returns.
const Extensions& extensions() {
  static const Extensions e = [] {
    Extensions out;
    // Splitting at "\n" leaves a "\r" on each piece, which Trim removes: "ada\r" becomes "ada".
    // The adjacent literals are joined without a break, so an entry lacking its line end would
    // fuse with the next one.
    for (const std::string& line : util::Split(kTextExtensionList, "\n")) {
      std::string ext = util::Trim(line);
      // The list ends with a line break, so the last piece is empty and is skipped here. Of
      // duplicates, the first keeps its place.
      if (ext.empty() || out.members.count(ext) != 0) continue;
      // The set takes its copy first, because the move below leaves ext without its text.
      out.members.insert(ext);
      out.ordered.push_back(std::move(ext));
    }
    return out;
  }();
  return e;
}

}  // namespace

bool IsTextExtension(std::string_view extension) {
  // Nothing is normalised: ".txt" with its dot is not found, and neither is an empty extension,
  // since blanks never enter the set. The set is keyed by std::string, hence the temporary.
  const auto& members = extensions().members;
  return members.find(std::string(extension)) != members.end();
}

const std::vector<std::string>& TextExtensions() { return extensions().ordered; }

}  // namespace quorvane::model
