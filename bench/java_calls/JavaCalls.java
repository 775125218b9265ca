// JavaCalls ROOT [javac options...]
//
// Attributes every .java file under ROOT with the JDK's compiler (no class
// files are written) and prints, one tab-separated record a line, what the
// compiler binds each call to:
//
//   call  FILE LINE KIND OWNER NAME PARAMS DECL_FILE DECL_START DECL_END OWNER_FILE OWNER_START OWNER_END
//   decl  FILE START END OWNER NAME PARAMS OVERRIDES
//
// A "call" is a method invocation (KIND "call"), an instance creation
// ("new") or a method reference ("ref") at FILE:LINE (the line of the called
// name); OWNER is the qualified name of the type declaring the called method,
// NAME its name ("<init>" for a constructor), PARAMS its parameter count.
// DECL_* are the lines of the called method's declaration and OWNER_* of its
// type's, when they are among the compiled sources (FILE paths relative to
// ROOT; "-" and 0 otherwise). A "decl" is a method or constructor of the
// sources, with the methods it overrides (OWNER#NAME/PARAMS, ";"-separated),
// as the compiler sees them. The compiler's own diagnostics go to standard
// error; attribution goes on past errors, so calls the compiler could not
// bind are left out (an error type has no method).

import com.sun.source.tree.ClassTree;
import com.sun.source.tree.CompilationUnitTree;
import com.sun.source.tree.IdentifierTree;
import com.sun.source.tree.MemberReferenceTree;
import com.sun.source.tree.MemberSelectTree;
import com.sun.source.tree.MethodInvocationTree;
import com.sun.source.tree.MethodTree;
import com.sun.source.tree.NewClassTree;
import com.sun.source.tree.Tree;
import com.sun.source.util.JavacTask;
import com.sun.source.util.SourcePositions;
import com.sun.source.util.TreePath;
import com.sun.source.util.TreePathScanner;
import com.sun.source.util.Trees;

import java.io.IOException;
import java.io.PrintStream;
import java.io.BufferedOutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;

import javax.lang.model.element.Element;
import javax.lang.model.element.ExecutableElement;
import javax.lang.model.element.TypeElement;
import javax.lang.model.util.ElementFilter;
import javax.lang.model.util.Elements;
import javax.tools.JavaCompiler;
import javax.tools.JavaFileObject;
import javax.tools.StandardJavaFileManager;
import javax.tools.ToolProvider;

public final class JavaCalls {
  private static Path root;
  private static Trees trees;
  private static Elements elements;
  private static SourcePositions positions;
  private static PrintStream out;

  public static void main(String[] args) throws IOException {
    if (args.length < 1) {
      System.err.println("usage: JavaCalls ROOT [javac options...]");
      System.exit(2);
    }
    root = Paths.get(args[0]).toAbsolutePath().normalize();
    List<String> options = new ArrayList<>(Arrays.asList(args).subList(1, args.length));
    options.add("-proc:none");
    options.add("-Xmaxerrs");
    options.add("100000");
    List<Path> files;
    try (Stream<Path> walk = Files.walk(root)) {
      files = walk.filter(p -> p.toString().endsWith(".java") && Files.isRegularFile(p)).sorted()
                  .collect(Collectors.toList());
    }
    JavaCompiler compiler = ToolProvider.getSystemJavaCompiler();
    StandardJavaFileManager manager = compiler.getStandardFileManager(null, null, StandardCharsets.UTF_8);
    Iterable<? extends JavaFileObject> units = manager.getJavaFileObjectsFromPaths(files);
    JavacTask task = (JavacTask) compiler.getTask(null, manager, null, options, null, units);
    trees = Trees.instance(task);
    elements = task.getElements();
    positions = trees.getSourcePositions();
    out = new PrintStream(new BufferedOutputStream(System.out, 1 << 16), false, StandardCharsets.UTF_8);
    Iterable<? extends CompilationUnitTree> parsed = task.parse();
    task.analyze();
    for (CompilationUnitTree unit : parsed) new Scanner(unit).scan(unit, null);
    out.flush();
  }

  private static String relative(CompilationUnitTree unit) {
    return root.relativize(Paths.get(unit.getSourceFile().toUri()).normalize()).toString();
  }

  private static long lineOf(CompilationUnitTree unit, long position) {
    return position < 0 ? 0 : unit.getLineMap().getLineNumber(position);
  }

  // "FILE\tSTART\tEND" of a declaration among the sources, "-\t0\t0" otherwise.
  private static String where(Element element) {
    TreePath path = element == null ? null : trees.getPath(element);
    if (path == null) return "-\t0\t0";
    CompilationUnitTree unit = path.getCompilationUnit();
    Tree leaf = path.getLeaf();
    return relative(unit) + "\t" + lineOf(unit, positions.getStartPosition(unit, leaf)) + "\t"
        + lineOf(unit, positions.getEndPosition(unit, leaf));
  }

  private static String ownerName(ExecutableElement method) {
    Element owner = method.getEnclosingElement();
    return owner instanceof TypeElement ? ((TypeElement) owner).getQualifiedName().toString() : owner.toString();
  }

  private static final class Scanner extends TreePathScanner<Void, Void> {
    private final CompilationUnitTree unit;
    private final String file;

    private final CharSequence text;

    Scanner(CompilationUnitTree unit) throws IOException {
      this.unit = unit;
      this.file = relative(unit);
      this.text = unit.getSourceFile().getCharContent(true);
    }

    // Whether the source holds `word` at `position`: the compiler adds calls
    // of its own (a constructor's implicit `super()`), which the text lacks.
    private boolean written(long position, String word) {
      if (position < 0 || position + word.length() > text.length()) return false;
      return text.subSequence((int) position, (int) position + word.length()).toString().equals(word);
    }

    private void record(String kind, Tree tree, long namePosition) {
      Element element = trees.getElement(getCurrentPath());
      if (!(element instanceof ExecutableElement)) return;
      ExecutableElement method = (ExecutableElement) element;
      long line = lineOf(unit, namePosition >= 0 ? namePosition : positions.getStartPosition(unit, tree));
      out.println("call\t" + file + "\t" + line + "\t" + kind + "\t" + ownerName(method) + "\t"
          + method.getSimpleName() + "\t" + method.getParameters().size() + "\t" + where(method) + "\t"
          + where(method.getEnclosingElement()));
    }

    @Override
    public Void visitMethodInvocation(MethodInvocationTree tree, Void unused) {
      Tree select = tree.getMethodSelect();
      long at = -1;
      if (select instanceof MemberSelectTree) {
        long end = positions.getEndPosition(unit, select);
        at = end - ((MemberSelectTree) select).getIdentifier().length();
      } else if (select instanceof IdentifierTree) {
        at = positions.getStartPosition(unit, select);
        String name = ((IdentifierTree) select).getName().toString();
        if ((name.equals("super") || name.equals("this")) && !written(at, name)) return null;
      }
      record("call", tree, at);
      return super.visitMethodInvocation(tree, unused);
    }

    @Override
    public Void visitNewClass(NewClassTree tree, Void unused) {
      // An anonymous class's creation calls a constructor the compiler
      // writes for it: no method of the sources.
      if (tree.getClassBody() == null) record("new", tree, positions.getStartPosition(unit, tree.getIdentifier()));
      return super.visitNewClass(tree, unused);
    }

    @Override
    public Void visitMemberReference(MemberReferenceTree tree, Void unused) {
      record("ref", tree, positions.getEndPosition(unit, tree) - tree.getName().length());
      return super.visitMemberReference(tree, unused);
    }

    @Override
    public Void visitMethod(MethodTree tree, Void unused) {
      Element element = trees.getElement(getCurrentPath());
      // A constructor the compiler makes (a class's default one) is no
      // declaration of the source, nor are the calls in it.
      if (element instanceof ExecutableElement && elements.getOrigin(element) != Elements.Origin.EXPLICIT) {
        return null;
      }
      if (element instanceof ExecutableElement) {
        ExecutableElement method = (ExecutableElement) element;
        StringBuilder overrides = new StringBuilder();
        Element owner = method.getEnclosingElement();
        if (owner instanceof TypeElement) {
          for (TypeElement base : supertypes((TypeElement) owner)) {
            for (ExecutableElement other : ElementFilter.methodsIn(base.getEnclosedElements())) {
              if (other.getSimpleName().equals(method.getSimpleName())
                  && elements.overrides(method, other, (TypeElement) owner)) {
                if (overrides.length() > 0) overrides.append(';');
                overrides.append(base.getQualifiedName()).append('#').append(other.getSimpleName()).append('/')
                    .append(other.getParameters().size());
              }
            }
          }
        }
        out.println("decl\t" + where(method) + "\t" + ownerName(method) + "\t" + method.getSimpleName() + "\t"
            + method.getParameters().size() + "\t" + (overrides.length() == 0 ? "-" : overrides));
      }
      return super.visitMethod(tree, unused);
    }
  }

  // Every type above `type` (classes and interfaces, transitively).
  private static List<TypeElement> supertypes(TypeElement type) {
    List<TypeElement> found = new ArrayList<>();
    List<TypeElement> queue = new ArrayList<>();
    queue.add(type);
    while (!queue.isEmpty()) {
      TypeElement next = queue.remove(queue.size() - 1);
      List<javax.lang.model.type.TypeMirror> above = new ArrayList<>(next.getInterfaces());
      above.add(next.getSuperclass());
      for (javax.lang.model.type.TypeMirror mirror : above) {
        Element element = mirror == null ? null : (mirror instanceof javax.lang.model.type.DeclaredType
            ? ((javax.lang.model.type.DeclaredType) mirror).asElement() : null);
        if (element instanceof TypeElement && !found.contains(element)) {
          found.add((TypeElement) element);
          queue.add((TypeElement) element);
        }
      }
    }
    return found;
  }
}
